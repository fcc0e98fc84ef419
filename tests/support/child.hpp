// Child processes for the tests: a piece of code run in a fork, or a program
// run with its streams captured.
//
// The routines under test end the program on errors, so their stops are
// observed from outside: both streams separately and the exit status.
//
// The test process may have threads of its own before main: OpenBLAS starts
// its pool when it loads. A fork keeps only the calling thread. Between fork
// and exec, run_program's child therefore calls only async-signal-safe
// functions; run_captured's body relies on glibc's malloc and stdio, and
// OpenBLAS's own fork handler, being usable in the child.
#ifndef GEOMODES_TESTS_SUPPORT_CHILD_HPP
#define GEOMODES_TESTS_SUPPORT_CHILD_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace geomodes::testing {

struct Outcome {
    std::string out;        // standard output (on a pseudo-terminal: the transcript)
    std::string err;        // standard error
    int status = -1;        // exit status, or 128 + the number of the signal that ended it
    pid_t pid = 0;          // the child's process id
    bool timed_out = false; // still running at the deadline, and killed then
};

// Status the child reports when body returned instead of ending the process.
constexpr int body_returned = 99;

inline int status_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Waits for the child; kills it first when it overran its time.
inline void reap(Outcome& result, bool overran) {
    if (overran) {
        result.timed_out = true;
        kill(result.pid, SIGKILL);
    }
    int wstatus = 0;
    if (waitpid(result.pid, &wstatus, 0) == result.pid) result.status = status_of(wstatus);
}

inline std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// Forks; the child sends stdout and stderr to two temporary files, runs body
// and exits with body_returned if body comes back.
inline Outcome run_captured(const std::function<void()>& body) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // Nothing buffered in the parent may be written twice.
    std::fflush(nullptr);
    Outcome result;
    result.pid = fork();
    if (result.pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        std::fflush(nullptr);
        _exit(body_returned);
    }
    if (result.pid > 0) reap(result, false);
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

struct Program {
    std::string path;
    std::filesystem::path dir{}; // working folder; empty: this process's
    rlim_t address_limit = 0;    // cap on the address space; 0: none
    std::chrono::seconds time_limit{300};
    std::chrono::milliseconds quiet{
        1000}; // run_program's watch: also called after this long without output
};

// Sees all of standard output so far, each time more of it has arrived,
// and again whenever none has come for the program's quiet time.
using Watch = std::function<void(const std::string& out, pid_t pid)>;

// The exec of a program, prepared before the fork so that the child calls
// only async-signal-safe functions. Status 127: it could not be started.
struct Exec {
    const char* path;
    const char* dir;
    rlimit limit;
    explicit Exec(const Program& p)
        : path(p.path.c_str()),
          dir(p.dir.empty() ? nullptr : p.dir.c_str()), limit{p.address_limit, p.address_limit} {}

    // In the child: the given descriptors (those >= 0) become its standard streams.
    [[noreturn]] void run(int in_fd, int out_fd, int err_fd) const {
        if (dir != nullptr && chdir(dir) != 0) _exit(127);
        if (limit.rlim_cur != 0) setrlimit(RLIMIT_AS, &limit);
        if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);
        if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
        if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
        execl(path, path, static_cast<char*>(nullptr));
        _exit(127);
    }
};

// Runs the program with standard input from /dev/null and both output
// streams captured; watch, if given, sees standard output as it arrives.
inline Outcome run_program(const Program& p, const Watch& watch = {}) {
    int out_pipe[2], err_pipe[2];
    Outcome result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::fflush(nullptr);
    const Exec exec(p);
    result.pid = fork();
    if (result.pid == 0) exec.run(null_in, out_pipe[1], err_pipe[1]);
    close(null_in);
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = result.pid > 0 ? 2 : 0;
    const auto deadline = std::chrono::steady_clock::now() + p.time_limit;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, int(p.quiet.count())) <= 0) {
            if (watch) watch(result.out, result.pid);
            continue;
        }
        for (int n = 0; n < 2; ++n) {
            if (fds[n].fd < 0 || !(fds[n].revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            const ssize_t got = read(fds[n].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[n].fd);
                fds[n].fd = -1;
                --open_fds;
                continue;
            }
            (n == 0 ? result.out : result.err).append(buf, std::size_t(got));
            if (n == 0 && watch) watch(result.out, result.pid);
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (result.pid > 0) reap(result, open_fds > 0);
    return result;
}

} // namespace geomodes::testing

#endif
