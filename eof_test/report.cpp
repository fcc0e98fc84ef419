#include "eof_test/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>

#include "common/console.hpp"
#include "common/index.hpp"
#include "eof_test/ss.hpp"
#include "eof_test/stop.hpp"

namespace geomodes {

namespace {

constexpr int field_width = 8;
constexpr int fields_per_line = 14;

bool stdin_is_interactive() {
    if (isatty(STDIN_FILENO)) return true;
    struct stat st {};
    return fstat(STDIN_FILENO, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Reads one line from standard input, keeping at most 79 characters.
// Returns false at end of input.
bool read_answer(char* answer, int& length) {
    length = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF) return false;
        if (c == '\n') return true;
        if (length < 79) answer[length++] = static_cast<char>(c);
    }
}

void wait_for_signal_15() {
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // An inherited "ignore" would discard the signal even while it is blocked.
    std::signal(SIGTERM, SIG_DFL);
    // Blocked before the line is printed: a signal sent as soon as the line
    // appears stays pending until sigwait takes it.
    sigprocmask(SIG_BLOCK, &term, &previous);
    std::printf("To continue from background, execute 'kill -%d %d'\n", SIGTERM, int(getpid()));
    std::fflush(stdout);
    int got = 0;
    while (sigwait(&term, &got) != 0 || got != SIGTERM) {
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// block(a, b) = dot product of columns a and b of m (length rows), for
// a, b = 1..count; block(b, a) instead when transposed.
void cross_products(const double* m, int rows, int count, bool transposed, double* block) {
    for (int b = 1; b <= count; ++b)
        for (int a = 1; a <= count; ++a) {
            const double* u = m + at(1, a, rows);
            const double* v = m + at(1, b, rows);
            double s = 0.0;
            for (int k = 0; k < rows; ++k)
                s = s + u[k] * v[k];
            block[transposed ? at(b, a, count) : at(a, b, count)] = s;
        }
}

} // namespace

std::string format_field(double value, int decimals) {
    char buf[64];
    int len;
    if (std::isnan(value))
        len = std::snprintf(buf, sizeof buf, "%*s", field_width, "NaN");
    else if (std::isinf(value))
        len = std::snprintf(buf, sizeof buf, "%*s", field_width, value > 0 ? "Infinity" : "-Inf");
    else
        len = std::snprintf(buf, sizeof buf, "%*.*f", field_width, decimals, value);
    if (len != field_width) return std::string(field_width, '*');
    return std::string(buf, field_width);
}

void print_fields(std::FILE* out, const double* values, int count, int decimals) {
    for (int n = 0; n < count; ++n) {
        std::fputs(format_field(values[n], decimals).c_str(), out);
        if ((n + 1) % fields_per_line == 0 || n + 1 == count) std::fputc('\n', out);
    }
}

bool answer_goes_on(const char* answer, int length) {
    int first = 0, last = length;
    while (first < last && answer[first] == ' ')
        ++first;
    while (last > first && answer[last - 1] == ' ')
        --last;
    static constexpr char word[] = "CONTINUE";
    if (last - first > 8) return false;
    for (int n = first; n < last; ++n) {
        char c = answer[n];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[n - first]) return false;
    }
    return true; // empty, or C, CO, ... CONTINUE
}

void operator_pause() {
    std::fputs("Program paused. Enter CONTINUE (or an empty line) to go on, "
               "anything else to stop: PAUSE\n",
               stdout);
    std::fputs("PAUSE prompt> ", stdout);
    std::fflush(stdout);
    if (!stdin_is_interactive()) {
        wait_for_signal_15();
        return;
    }
    char answer[80];
    int length = 0;
    if (!read_answer(answer, length) || !answer_goes_on(answer, length)) operator_stop();
}

void consistency_report(const ReportInputs& in) {
    const int nm = in.nmodes;
    double block[fields_per_line * fields_per_line];
    const int shown = nm < fields_per_line ? nm : fields_per_line;

    free_line(stdout, " FT x F =");
    cross_products(in.eigenvectors, in.nx, shown, false, block);
    print_fields(stdout, block, shown * shown, 3);
    operator_pause();

    free_line(stdout, " AT x A = L ??");
    // Stored transposed, so that each printed line is one row of H.
    cross_products(in.princomp, in.nt, shown, true, block);
    print_fields(stdout, block, shown * shown, 1);
    operator_pause();

    free_line(stdout, " FT x XT x X x F = L - Diag - hope:");
    free_line(stdout, "XT x X = SS ??");
    form_ss(in.data, in.nx, in.nt, in.ss);
    const int corner = in.nx < fields_per_line ? in.nx : fields_per_line;
    for (int c = 1; c <= corner; ++c)
        for (int r = 1; r <= corner; ++r)
            block[at(r, c, corner)] = in.ss[at(r, c, in.nx)];
    print_fields(stdout, block, corner * corner, 1);
    operator_pause();
}

} // namespace geomodes
