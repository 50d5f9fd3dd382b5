/*
 * Forks one child per run, reaps the children in start order and stops the clock after the last is
 * reaped. A failure is kept in a string and thrown only then, so no started child is left
 * unwaited.
 */
#include "bench/parallel.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "bench/runner.h"

namespace bench {

double wall_seconds_at_once(const std::filesystem::path& machine, int runs,
                            const std::function<std::vector<std::string>(int)>& args_for) {
    std::vector<std::vector<std::string>> lines;
    // Built before the clock starts, so args_for costs no measured time.
    for (int i = 0; i < runs; ++i) lines.push_back(args_for(i));
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const pid_t child = ::fork();
        if (child < 0) break;
        // _exit skips the stdio buffers and exit handlers inherited from the parent; folding to 0
        // or 1 keeps a status such as 256 from being cut to 0.
        if (child == 0) _exit(run_tool(machine, lines[static_cast<size_t>(i)]).status == 0 ? 0 : 1);
        children.push_back(child);
    }
    std::string failure;
    for (size_t i = 0; i < children.size(); ++i) {
        int status = 0;
        if (::waitpid(children[i], &status, 0) != children[i] || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            failure = "run " + std::to_string(i) + " of the batch failed";
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (children.size() != static_cast<size_t>(runs)) failure = "cannot start the runs";
    if (!failure.empty()) throw std::runtime_error(failure);
    return seconds;
}

}  // namespace bench
