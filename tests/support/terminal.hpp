// A program run on a pseudo-terminal, answering its prompts.
#ifndef GEOMODES_TESTS_SUPPORT_TERMINAL_HPP
#define GEOMODES_TESTS_SUPPORT_TERMINAL_HPP

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/text.hpp"

namespace geomodes::testing {

// Runs the program with a pseudo-terminal as its standard streams and types
// answers[n] once the transcript holds the prompt n + 1 times. The outcome's
// out is the terminal's transcript, the echo of the answers included.
inline Outcome run_on_terminal(const Program& p, const std::string& prompt,
                               const std::vector<std::string>& answers) {
    Outcome result;
    int master = -1;
    const Exec exec(p);
    std::fflush(nullptr);
    result.pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (result.pid == 0) exec.run(-1, -1, -1);
    if (result.pid < 0) return result;
    std::size_t typed = 0;
    const auto deadline = std::chrono::steady_clock::now() + p.time_limit;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) {
        pollfd f{master, POLLIN, 0};
        if (poll(&f, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t got = read(master, buf, sizeof buf);
        if (got <= 0) {
            open = false; // EIO once the program has ended
            continue;
        }
        result.out.append(buf, std::size_t(got));
        if (typed < answers.size() && count_of(result.out, prompt) > int(typed)) {
            const std::string& a = answers[typed++];
            if (write(master, a.data(), a.size()) != ssize_t(a.size())) open = false;
        }
    }
    close(master);
    reap(result, open);
    return result;
}

} // namespace geomodes::testing

#endif
