// pppd's log lines in the engine's log. pppd logs into a pipe (command 5
// hands it the pipe the tunnel process gave the helper as standard error);
// the tunnel process reads the other end here and writes each line into
// the user's own log, where the log's size limit and its folding of
// repeated lines bound what a gateway can make pppd say.
#pragma once

#include "unique_fd.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace hvc {

// The line as it goes into the log: pppd's text, made safe to show and cut
// to `pppd_lines::longest_line` bytes, after "pppd: " (the helper's own
// lines already say "subproc: ").
std::string pppd_log_text(std::string_view raw);

// Reads `lines` on a thread of its own until the writers are gone, so that
// pppd never waits on the tunnel's data path, nor the data path on pppd's
// log. A line longer than `longest_line` is logged cut and the rest of it
// skipped; the bytes held never exceed that plus one read.
class pppd_lines {
public:
    static constexpr std::size_t longest_line = 1024;
    // How long the end waits for pppd's last lines (it says why it ends as
    // it goes); short, since a tunnel that failed early ends with pppd
    // still running.
    static constexpr auto last_lines_wait = std::chrono::milliseconds(500);

    explicit pppd_lines(unique_fd lines);
    // Reads what pppd still writes, for at most last_lines_wait.
    ~pppd_lines();
    pppd_lines(const pppd_lines &) = delete;
    pppd_lines &operator=(const pppd_lines &) = delete;

private:
    void run();

    unique_fd lines_;
    unique_fd stop_;
    std::thread thread_;
};

} // namespace hvc
