// The pause without a terminal, answered by signal 15 as soon as its
// instruction line is read: many runs, the signal landing at slightly
// different instants around the line and the wait. No run may hang, and the
// signal must never end the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "eof_test/report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kill_text = "To continue from background, execute 'kill -15 ";
const std::string marker = "resumed after the pause\n";
constexpr int resumed_status = 42;
constexpr auto deadline_per_run = std::chrono::seconds(10);

struct RaceRun {
    bool finished = false; // false: deadline passed, child killed
    int status = -1;       // exit status, -1 if not a normal exit
    int term_signal = 0;   // the signal that ended the child, if any
    pid_t pid = 0;
    std::string printed_pid;
    std::string out;
};

// Busy wait: sleeping calls cannot resolve single microseconds.
void spin_for(std::chrono::microseconds delay) {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
    }
}

// Reads what is available from fd into out; false at end of file.
bool read_some(int fd, std::string& out, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count()) + 1) <= 0) return true;
    char buf[4096];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return false;
    out.append(buf, std::size_t(got));
    return true;
}

RaceRun pause_answered_by_signal(std::chrono::microseconds delay) {
    int in_pipe[2], out_pipe[2];
    RaceRun run;
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        geomodes::operator_pause();
        std::fputs(marker.c_str(), stdout);
        std::fflush(stdout);
        _exit(resumed_status);
    }
    run.pid = pid;
    close(in_pipe[0]);
    close(out_pipe[1]);
    const auto deadline = Clock::now() + deadline_per_run;

    // The line is complete once its closing quote and line end are in.
    bool open = true, signalled = false;
    while (open && Clock::now() < deadline) {
        open = read_some(out_pipe[0], run.out, deadline);
        const auto at = run.out.find(kill_text);
        if (signalled || at == std::string::npos) continue;
        const auto end = run.out.find("'\n", at);
        if (end == std::string::npos) continue;
        run.printed_pid = run.out.substr(at + kill_text.size(), end - at - kill_text.size());
        spin_for(delay);
        kill(pid, SIGTERM);
        signalled = true;
    }
    close(out_pipe[0]);
    // Standard input stays open (not at end of file) until the child is done.
    int wstatus = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline)
        usleep(200);
    if (done != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
    } else {
        run.finished = true;
    }
    close(in_pipe[1]);
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.term_signal = WTERMSIG(wstatus);
    return run;
}

TEST(PauseRace, SignalRightAfterTheLineNeverHangsNorKills) {
    constexpr int runs = 200;
    int failures = 0;
    for (int n = 0; n < runs && failures < 3; ++n) {
        const auto delay = std::chrono::microseconds(n % 51);
        const RaceRun run = pause_answered_by_signal(delay);
        const bool ok = run.finished && run.status == resumed_status && run.term_signal == 0 &&
                        run.printed_pid == std::to_string(run.pid) &&
                        run.out.size() >= marker.size() &&
                        run.out.compare(run.out.size() - marker.size(), marker.size(), marker) == 0;
        if (ok) continue;
        ++failures;
        ADD_FAILURE() << "run " << n << " (signal after " << delay.count()
                      << " us): " << (run.finished ? "" : "no end within the deadline, killed; ")
                      << "exit status " << run.status << ", signal " << run.term_signal
                      << ", child " << run.pid << ", printed pid '" << run.printed_pid
                      << "', output:\n"
                      << run.out;
    }
}

} // namespace
