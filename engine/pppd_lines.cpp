/*
 * Reads pppd's log pipe on a thread of its own and passes each line to err_msg through
 * pppd_log_text. The constructor makes an eventfd as the stop signal and starts the thread only
 * when both descriptors are valid. The destructor writes to that eventfd and joins the thread. run
 * polls both descriptors; after the stop signal it polls only the pipe, until last_lines_wait runs
 * out or the pipe ends. Bytes gather in `pending` up to longest_line + 1, and the rest of an
 * overlong line is dropped up to its newline.
 */
#include "pppd_lines.h"

#include "log.h"
#include "shown_text.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace hvc {

std::string pppd_log_text(std::string_view raw)
{
    // A CRLF line end leaves its CR here, since run splits only at LF.
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    constexpr std::string_view own = "subproc: ";
    // The "pppd: " prefix is added only to lines that do not already begin with "subproc: ".
    return (raw.starts_with(own) ? std::string() : std::string("pppd: ")) +
           shown_text_cut(raw, pppd_lines::longest_line);
}

pppd_lines::pppd_lines(unique_fd lines) : lines_(std::move(lines)), stop_(eventfd(0, EFD_CLOEXEC))
{
    if (!lines_)
        return;
    if (!stop_) {
        err_ret("pppd's log: eventfd");
        lines_.reset();
        return;
    }
    thread_ = std::thread([this] { run(); });
}

pppd_lines::~pppd_lines()
{
    if (!thread_.joinable())
        return;
    // An eventfd write must carry an 8-byte counter value; any non-zero value makes it readable
    // for poll.
    const uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0)
        err_ret("pppd's log: stop");
    thread_.join();
}

void pppd_lines::run()
{
    std::string pending;
    // Past longest_line without a line end: the rest of that line is dropped.
    bool skipping = false;
    bool stopping = false;
    auto give_up_at = std::chrono::steady_clock::time_point::max();
    auto emit = [&](std::string_view line) { err_msg("%s", pppd_log_text(line).c_str()); };
    for (;;) {
        int wait_ms = -1;
        if (stopping) {
            const auto left = give_up_at - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            // Rounding up turns a remainder of 0.3 ms into 1 ms, so the last wait is never 0 and
            // never spins.
            wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        // poll ignores a negative descriptor: once stopping, the still readable eventfd would
        // otherwise wake poll at once and push give_up_at back each time.
        pollfd p[2] = {{lines_.get(), POLLIN, 0}, {stopping ? -1 : stop_.get(), POLLIN, 0}};
        const int r = ::poll(p, 2, wait_ms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            err_ret("pppd's log: poll");
            break;
        }
        if (p[1].revents) {
            stopping = true;
            give_up_at = std::chrono::steady_clock::now() + last_lines_wait;
        }
        if (!p[0].revents)
            continue;
        char buf[4096];
        const ssize_t n = ::read(lines_.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A read of 0 means every writer has closed the pipe.
        if (n <= 0)
            break;
        std::string_view in(buf, static_cast<size_t>(n));
        while (!in.empty()) {
            const size_t nl = in.find('\n');
            const std::string_view part = in.substr(0, nl);
            if (!skipping) {
                // One byte past longest_line is kept to detect overflow: with 1000 bytes pending
                // and a 100-byte part, 25 are appended, pending reaches 1025 > 1024, is emitted
                // and cut to 1024 by pppd_log_text, and skipping begins.
                pending.append(part.substr(0, longest_line + 1 - std::min(pending.size(), longest_line + 1)));
                if (nl != std::string_view::npos) {
                    if (!pending.empty())
                        emit(pending);
                    pending.clear();
                } else if (pending.size() > longest_line) {
                    emit(pending);
                    pending.clear();
                    skipping = true;
                }
            }
            if (nl == std::string_view::npos)
                break;
            // The newline ends the overlong line, so the next part starts a fresh one.
            skipping = false;
            in.remove_prefix(nl + 1);
        }
    }
    if (!pending.empty())
        emit(pending);
    lines_.reset();
}

} // namespace hvc
