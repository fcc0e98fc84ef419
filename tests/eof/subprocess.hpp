// Runs a piece of code in a child process and captures what it writes.
//
// The routines under test end the program on errors, so their stops are
// observed from outside: both streams separately and the exit status.
#ifndef GEOMODES_TESTS_SUBPROCESS_HPP
#define GEOMODES_TESTS_SUBPROCESS_HPP

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace geomodes::testing {

struct Outcome {
    std::string out; // standard output
    std::string err; // standard error
    int status = -1; // exit status, or 128 + signal number
};

// Status the child reports when body returned instead of ending the process.
constexpr int body_returned = 99;

// Console text split into lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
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
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        body();
        std::fflush(nullptr);
        _exit(body_returned);
    }
    Outcome result;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    }
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
}

} // namespace geomodes::testing

#endif
