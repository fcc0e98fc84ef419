#include "eof_test/report.hpp"

#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Signal 15 at a pause. Libraries may start threads before main (OpenBLAS
// does, in its constructor), and the kernel hands a signal sent to the
// process to any thread that does not block it, where the default action
// ends the run. So a handler takes the signal on whichever thread it lands
// and wakes the paused thread through a semaphore.
std::atomic<bool> pausing{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used in a signal handler");

sem_t answered;

extern "C" void on_signal_15(int) {
    if (pausing.load()) {
        const int saved = errno;
        sem_post(&answered);
        errno = saved;
        return;
    }
    // Sent between pauses: ends the run as the default action does.
    std::signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
}

void wait_for_signal_15() {
    [[maybe_unused]] static const int ready = sem_init(&answered, 0, 0);
    // A second signal of the previous pause must not answer this one.
    while (sem_trywait(&answered) == 0) {
    }
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    pausing.store(true);
    // Also replaces an inherited "ignore", which would discard the signal.
    struct sigaction action {};
    action.sa_handler = on_signal_15;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    std::printf("To continue from background, execute 'kill -%d %d'\n", SIGTERM, int(getpid()));
    std::fflush(stdout);
    // Open on this thread for the wait even if the parent left it blocked,
    // in which case every library thread blocks it as well.
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    while (sem_wait(&answered) != 0) {
    }
    pausing.store(false);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::signal(SIGTERM, SIG_DFL);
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
