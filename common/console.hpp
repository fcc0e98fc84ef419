// Free-format console lines and the one fatal stop.
//
// A free-format line is one blank, then its items: texts unchanged and
// nothing between consecutive texts; numbers set off by one blank from what
// stands next to them (none added where a text already ends or starts with
// one), integers in decimal, doubles in their shortest round-trip form.
//
// Internal linkage on purpose (see common/index.hpp).
#ifndef GEOMODES_COMMON_CONSOLE_HPP
#define GEOMODES_COMMON_CONSOLE_HPP

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace geomodes {
namespace {

// Where a free-format line goes: a stream, or a text buffer that keeps
// what fits and stays NUL-terminated.
struct StreamSink {
    std::FILE* out;
    void write(const char* s, std::size_t n) { std::fwrite(s, 1, n, out); }
};
struct TextSink {
    char* buf;
    std::size_t cap, len = 0;
    void write(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && len + 1 < cap; ++i)
            buf[len++] = s[i];
        buf[len] = '\0';
    }
};

template <class Sink> struct FreeLine {
    Sink& sink;
    bool after_number = false;
    bool after_blank = true; // the line's leading blank

    void item(std::string_view text) {
        if (text.empty()) return;
        // A text right after a number is set off from it by a blank.
        if (after_number && text.front() != ' ') sink.write(" ", 1);
        sink.write(text.data(), text.size());
        after_number = false;
        after_blank = text.back() == ' ';
    }
    void item(const char* text) { item(std::string_view(text)); }
    void number(std::string_view digits) {
        if (!after_blank) sink.write(" ", 1);
        sink.write(digits.data(), digits.size());
        after_number = true;
        after_blank = false;
    }
    void item(int v) {
        // snprintf, not the to_chars template: its instantiation would be
        // exported from every object module as a C++ symbol.
        char buf[16];
        const int len = std::snprintf(buf, sizeof buf, "%d", v);
        number({buf, std::size_t(len)});
    }
    void item(double v) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        number({buf, std::size_t(r.ptr - buf)});
    }
    template <class T> FreeLine& operator<<(const T& v) {
        item(v);
        return *this;
    }
};

// Writes one free-format line to out.
template <class... Items> void free_line(std::FILE* out, const Items&... items) {
    StreamSink sink{out};
    sink.write(" ", 1);
    FreeLine<StreamSink> line{sink};
    (line << ... << items);
    sink.write("\n", 1);
}

// The same line in buf, without its line feed, cut to what fits.
template <std::size_t N, class... Items> void format_line(char (&buf)[N], const Items&... items) {
    TextSink sink{buf, N};
    sink.write(" ", 1);
    FreeLine<TextSink> line{sink};
    (line << ... << items);
}

// Every fatal stop ends here: the stop text (if any) on a line of its own on
// standard error, then the process exits with the given status.
[[noreturn]] inline void stop_run(std::string_view stop_text, int status) {
    std::fflush(stdout);
    if (!stop_text.empty()) {
        std::fwrite(stop_text.data(), 1, stop_text.size(), stderr);
        std::fputc('\n', stderr);
    }
    std::exit(status);
}

// Exit status of the solver's error stops.
constexpr int eof_error_status = 1;

} // namespace
} // namespace geomodes

#endif
