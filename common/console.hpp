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
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace geomodes {
namespace {

struct FreeLine {
    std::FILE* out;
    bool after_number = false;
    bool after_blank = true; // the line's leading blank

    void item(std::string_view text) {
        if (text.empty()) return;
        // A text right after a number is set off from it by a blank.
        if (after_number && text.front() != ' ') std::fputc(' ', out);
        std::fwrite(text.data(), 1, text.size(), out);
        after_number = false;
        after_blank = text.back() == ' ';
    }
    void item(const char* text) { item(std::string_view(text)); }
    void number(std::string_view digits) {
        if (!after_blank) std::fputc(' ', out);
        std::fwrite(digits.data(), 1, digits.size(), out);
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
    std::fputc(' ', out);
    FreeLine line{out};
    (line << ... << items);
    std::fputc('\n', out);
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
