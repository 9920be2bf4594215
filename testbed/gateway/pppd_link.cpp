// --ppp pppd: a real pppd in the server role terminates the tunnel's PPP,
// on a pseudo-terminal that the gateway feeds. Only where the kernel has
// PPP (the test machine of testbed/vm); the interface pppd makes lives in
// the gateway's network namespace.
#include "ppp_link.h"

#include "options.h"
#include "ppp.h"

#include "engine/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace testgw {
namespace {

using Clock = std::chrono::steady_clock;

// Splits pppd's byte stream into whole async-HDLC frames, flags and escapes
// kept, each sent with its opening and closing flag (pppd leaves out the
// opening one between frames that follow each other closely).
class FrameSplitter {
public:
    // Copies bytes into frame_ up to each flag; a flag closes the frame when it holds more than
    // its opening flag, and then opens the next. Example: feeding 7E 7E 01 02 7E sends one frame
    // 7E 01 02 7E, since the doubled flag leaves frame_ at size 1. Bytes after the last flag wait
    // for the next call.
    template <class F>
    void feed(std::span<const std::uint8_t> bytes, F &&on_frame)
    {
        const std::uint8_t *p = bytes.data();
        const std::uint8_t *end = p + bytes.size();
        while (p < end) {
            auto *flag = static_cast<const std::uint8_t *>(std::memchr(p, ppp::hdlc_flag, end - p));
            const std::uint8_t *stop = flag ? flag : end;
            frame_.insert(frame_.end(), p, stop);
            if (!flag)
                break;
            if (frame_.size() > 1) {
                frame_.push_back(ppp::hdlc_flag);
                on_frame(std::span<const std::uint8_t>(frame_));
            }
            frame_.assign(1, ppp::hdlc_flag);
            p = flag + 1;
        }
    }

private:
    // Starts with a flag so the first frame is sent with an opening flag even if pppd's stream
    // began without one.
    ppp::Bytes frame_{ppp::hdlc_flag};
};

// Loops over short writes and EINTR; an error or a zero-byte write returns false.
bool write_all(int fd, std::span<const std::uint8_t> data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

class PppdLink final : public PppLink {
public:
    // Failure of eventfd or openpty throws system_error; members already made, such as stop_,
    // close themselves, and no reader thread exists yet.
    PppdLink(const Config &config, Send send, std::function<void(std::string_view)> log)
        : hdlc_(config.tunnel_version == 0), send_(std::move(send)), log_(std::move(log)),
          stop_(eventfd(0, EFD_CLOEXEC))
    {
        int m = -1, s = -1;
        if (!stop_ || openpty(&m, &s, nullptr, nullptr, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "openpty");
        master_.reset(m);
        hvc::unique_fd slave(s);
        // The master is close-on-exec so pppd processes started for other connections do not
        // inherit it.
        fcntl(m, F_SETFD, FD_CLOEXEC);
        termios t{};
        tcgetattr(s, &t);
        // Raw mode keeps the line discipline from echoing or translating bytes, so HDLC frames
        // pass through unchanged.
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);

        // nodetach keeps pppd as this process's child for waitpid in end_pppd; passive makes it
        // wait for the client's LCP; the /bin/true scripts keep any system ip-up and ip-down
        // scripts from running.
        std::vector<std::string> args = {config.pppd_program, "nodetach", "noauth", "local", "nocrtscts",
                                         "passive", "nodefaultroute", "noproxyarp", "ip-up-script",
                                         "/bin/true", "ip-down-script", "/bin/true",
                                         config.ppp_local + ":" + config.ppp_client};
        for (const std::string &dns : config.ppp_dns)
            args.insert(args.end(), {"ms-dns", dns});
        if (!config.pppd_log.empty())
            args.insert(args.end(), {"debug", "logfile", config.pppd_log});
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        // The slave stays open here until pppd holds it: a master whose
        // slave nobody has open reads EIO.
        pid_ = fork();
        if (pid_ < 0)
            throw std::system_error(errno, std::generic_category(), "fork");
        // The child gets its own session and the slave as standard input and output, which pppd
        // uses as its line when no device is named; every other inherited descriptor is closed.
        if (pid_ == 0) {
            setsid();
            dup2(s, 0);
            dup2(s, 1);
            close_range(3, ~0u, 0);
            // Exec keeps the signal mask and ignored dispositions, so both are reset to defaults
            // for pppd.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            execv(argv[0], argv.data());
            _exit(127);
        }
        log_("pppd pid=" + std::to_string(pid_) + " started");
        // The reader starts last, once pid_ and every descriptor are set.
        reader_ = std::thread([this] { read_loop(); });
    }

    ~PppdLink() override
    {
        // Waking the reader through the eventfd and joining it comes first, so send_ is never
        // called after this destructor returns; only then is pppd ended.
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
        reader_.join();
        end_pppd();
    }

    void from_client(std::span<const std::uint8_t> payload) override
    {
        ++frames_in_;
        // Version 0 payloads are already HDLC bytes; version 1 packets are framed here. This runs
        // on the tunnel's thread while read_loop runs on its own, hence the atomic counters.
        if (hdlc_) {
            write_all(master_.get(), payload);
            return;
        }
        frame_.clear();
        ppp::hdlc_encode(payload, ppp::accm_all, frame_);
        write_all(master_.get(), frame_);
    }

    std::string summary() const override
    {
        return " pppd-frames-in=" + std::to_string(frames_in_.load()) + " pppd-frames-out=" +
               std::to_string(frames_out_.load()) + " pppd-hdlc-bad=" + std::to_string(bad_frames_.load());
    }

private:
    void read_loop()
    {
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
            pollfd fds[2] = {{master_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Stop is checked before the master, so a pending stop wins over unread bytes.
            if (fds[1].revents)
                return;
            ssize_t n = ::read(master_.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR)
                continue;
            // When read returns 0 or fails, the thread does not exit but idles until the
            // destructor signals stop.
            if (n <= 0) {
                // EIO: pppd has let go of the line; it has ended.
                log_("pppd closed the line");
                wait_for_stop();
                return;
            }
            std::span<const std::uint8_t> bytes(buf.data(), static_cast<std::size_t>(n));
            // Version 0 needs one whole frame per send, so pppd's stream is split on flags;
            // version 1 needs bare packets, so it is deframed.
            if (hdlc_) {
                splitter_.feed(bytes, [this](std::span<const std::uint8_t> frame) {
                    ++frames_out_;
                    send_(frame);
                });
            } else {
                deframer_.feed(bytes, [this](std::span<const std::uint8_t> packet) {
                    ++frames_out_;
                    send_(packet);
                });
                // Copied into an atomic so summary can read it from another thread.
                bad_frames_ = deframer_.bad_frames();
            }
        }
    }

    void wait_for_stop()
    {
        pollfd p = {stop_.get(), POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }

    // SIGTERM lets pppd take its interface down; one that does not end in
    // time is killed. Either way it is reaped here.
    void end_pppd()
    {
        // Polls every 20 ms for up to 5 s. The logged status is the raw waitpid value: a failed
        // exec, exit 127, logs as 32512.
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        for (;;) {
            pid_t w = waitpid(pid_, &status, WNOHANG);
            // A waitpid error other than EINTR, such as ECHILD, ends the wait too; status then
            // stays 0.
            if (w == pid_ || (w < 0 && errno != EINTR))
                break;
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        log_("pppd pid=" + std::to_string(pid_) + " ended status=" + std::to_string(status));
    }

    const bool hdlc_;
    Send send_;
    std::function<void(std::string_view)> log_;
    hvc::unique_fd stop_;
    hvc::unique_fd master_;
    pid_t pid_ = -1;
    std::thread reader_;
    FrameSplitter splitter_;
    ppp::Deframer deframer_;
    ppp::Bytes frame_;
    // Written by both threads and read by summary, so each is atomic.
    std::atomic<std::uint64_t> frames_in_{0}, frames_out_{0}, bad_frames_{0};
};

} // namespace

std::unique_ptr<PppLink> make_pppd_link(const Config &config, int conn_id, PppLink::Send to_client,
                                        std::function<void(std::string_view)> log, std::string &error)
{
    // Log lines carry the same connection prefix as the server link's, and constructor exceptions
    // become a null return with error set.
    try {
        return std::make_unique<PppdLink>(
            config, std::move(to_client), [log = std::move(log), conn_id](std::string_view text) {
                log("ppp conn=" + std::to_string(conn_id) + " " + std::string(text));
            });
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}

} // namespace testgw
