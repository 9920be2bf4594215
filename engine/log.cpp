// Engine log. Every call produces one whole line and hands it to the kernel
// with a single write, so the threads of a process, and the processes that
// inherit the log across fork, never mix parts of their lines.
//
// A peer can make the engine log the same thing very often (a gateway that
// repeats a packet, a flood of frames): a line whose text was written in the
// last second is counted instead of written again, and the file never grows
// past its size limit.
#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::atomic<int> log_level{1};
// Descriptor of the file begin_log opened; -1 while lines go to standard error.
std::atomic<int> log_fd{-1};
std::atomic<long long> log_limit{LOG_SIZE_LIMIT_DEFAULT};
// One process at a time empties the file; the others see it small again.
std::mutex trim_lock;

// Lines written while no log is open and holding is on wait here for the
// log (see hold_log_lines); past the limit the oldest are kept.
std::mutex held_lock;
std::string held_lines;
bool holding = false;
constexpr size_t held_limit = 64 * 1024;

void write_all(int fd, const char *line, size_t len)
{
    while (len > 0) {
        ssize_t n = ::write(fd, line, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line += n;
        len -= static_cast<size_t>(n);
    }
}

// Ends holding: the held lines go to fd (the new log, or standard error).
void release_held(int fd)
{
    std::lock_guard lock(held_lock);
    if (holding && !held_lines.empty())
        write_all(fd, held_lines.data(), held_lines.size());
    held_lines.clear();
    held_lines.shrink_to_fit();
    holding = false;
}

// strerror_r is the GNU variant on glibc and the XSI one elsewhere.
[[maybe_unused]] const char *error_text(int result, const char *buf)
{
    return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char *error_text(const char *result, const char *)
{
    return result;
}

size_t format_prefix(char *buf, size_t size)
{
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    size_t n = strftime(stamp, sizeof stamp, "%m/%d/%Y %T ", &local);
    int len = snprintf(buf, size, "%.*s[%d] ", static_cast<int>(n), stamp, static_cast<int>(getpid()));
    return len < 0 ? 0 : static_cast<size_t>(len);
}

// The log file past its limit is emptied through its own descriptor: the
// engine may not make or rename files in the helper folder, and other
// processes of the session append to the same file.
void keep_within_limit(int fd)
{
    const long long limit = log_limit.load(std::memory_order_relaxed);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit)
        return;
    std::lock_guard lock(trim_lock);
    if (fstat(fd, &st) != 0 || st.st_size <= limit || ftruncate(fd, 0) != 0)
        return;
    char line[256];
    const size_t prefix = format_prefix(line, sizeof line);
    const int n = snprintf(line + prefix, sizeof line - prefix,
                           "the log reached its limit of %lld bytes: the %lld bytes before this line were dropped\n",
                           limit, static_cast<long long>(st.st_size));
    if (n > 0)
        write_all(fd, line, prefix + std::min(static_cast<size_t>(n), sizeof line - prefix - 1));
}

void write_line(const char *line, size_t len)
{
    int fd = log_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        std::lock_guard lock(held_lock);
        if (holding) {
            if (held_lines.size() + len <= held_limit)
                held_lines.append(line, len);
            return;
        }
        fd = STDERR_FILENO;
    }
    write_all(fd, line, len);
    if (fd != STDERR_FILENO)
        keep_within_limit(fd);
}

// Lines of this process whose text was written within the current second,
// with how often each came again. A repeat is counted instead of written;
// when the second is over, each count is written once as a line of its own.
class repeat_filter {
public:
    repeat_filter()
    {
        pthread_atfork([] { filter().lock_.lock(); }, [] { filter().lock_.unlock(); },
                       [] {
                           // The child has written none of these lines.
                           filter().seen_.clear();
                           filter().window_ms_ = -1;
                           filter().lock_.unlock();
                       });
    }

    static repeat_filter &filter()
    {
        static repeat_filter instance;
        return instance;
    }

    // False when the text was written less than a second ago. `summaries`
    // gets the count lines of the second that has ended, to be written
    // before this line.
    bool admit(std::string_view text, std::string &summaries)
    {
        const long long now = now_ms();
        std::lock_guard lock(lock_);
        if (window_ms_ < 0 || now - window_ms_ >= window_length_ms || now < window_ms_) {
            flush(summaries);
            window_ms_ = now;
        }
        for (entry &e : seen_) {
            if (e.text == text) {
                ++e.repeats;
                return false;
            }
        }
        try {
            if (seen_.size() < tracked) {
                seen_.push_back({std::string(text), 0});
            } else {
                // A full table makes room, so that many different lines
                // cannot keep a repeated one from being counted: a line
                // that has not come again goes first, else the oldest with
                // its count.
                auto out = std::find_if(seen_.begin(), seen_.end(), [](const entry &e) { return e.repeats == 0; });
                if (out == seen_.end()) {
                    out = seen_.begin();
                    summarise(*out, summaries);
                }
                seen_.erase(out);
                seen_.push_back({std::string(text), 0});
            }
        } catch (const std::bad_alloc &) {
        }
        return true;
    }

private:
    struct entry {
        std::string text;
        unsigned long repeats;
    };
    static constexpr size_t tracked = 16;
    static constexpr long long window_length_ms = 1000;
    // Long texts are named by their start in the count line.
    static constexpr int shown_in_count = 200;

    static long long now_ms()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    static void summarise(const entry &e, std::string &summaries)
    {
        if (e.repeats == 0)
            return;
        char line[512];
        const size_t prefix = format_prefix(line, sizeof line);
        const int n = snprintf(line + prefix, sizeof line - prefix, "repeated %lu more times within a second: %.*s",
                               e.repeats, shown_in_count, e.text.c_str());
        if (n <= 0)
            return;
        summaries.append(line, prefix + std::min(static_cast<size_t>(n), sizeof line - prefix - 1));
        summaries.push_back('\n');
    }

    void flush(std::string &summaries)
    {
        for (const entry &e : seen_)
            summarise(e, summaries);
        seen_.clear();
    }

    std::mutex lock_;
    std::vector<entry> seen_;
    long long window_ms_ = -1;
};

} // namespace

extern "C" {

void set_loglevel(int level)
{
    log_level.store(level, std::memory_order_relaxed);
}

int get_current_loglevel(void)
{
    return log_level.load(std::memory_order_relaxed);
}

void set_log_size_limit(long long bytes)
{
    log_limit.store(bytes < LOG_SIZE_LIMIT_MIN ? LOG_SIZE_LIMIT_MIN : bytes, std::memory_order_relaxed);
}

long long get_current_log_size_limit(void)
{
    return log_limit.load(std::memory_order_relaxed);
}

void apply_log_size_limit(const char *file)
{
    int limit = LOG_SIZE_LIMIT_DEFAULT;
    get_log_size_limit(file, &limit);
    set_log_size_limit(limit);
}

void err_doit(int add_error_text, int /*level*/, const char *fmt, va_list ap)
{
    const int saved_errno = errno;

    char errbuf[256];
    const char *etext = add_error_text ? error_text(strerror_r(saved_errno, errbuf, sizeof errbuf), errbuf) : nullptr;
    const size_t etext_len = etext ? strlen(etext) : 0;
    const size_t tail = (etext ? 2 + etext_len : 0) + 1;

    // Most lines fit the stack buffer; a longer message is formatted again
    // into one of its own size.
    char stack[2048];
    const size_t prefix = format_prefix(stack, sizeof stack);
    va_list first;
    va_copy(first, ap);
    int formatted = vsnprintf(stack + prefix, sizeof stack - prefix, fmt, first);
    va_end(first);
    size_t message = formatted < 0 ? 0 : static_cast<size_t>(formatted);

    char *line = stack;
    std::string heap;
    if (prefix + message + tail > sizeof stack) {
        try {
            heap.resize(prefix + message + tail + 1);
            memcpy(heap.data(), stack, prefix);
            vsnprintf(heap.data() + prefix, message + 1, fmt, ap);
            line = heap.data();
        } catch (const std::bad_alloc &) {
            message = sizeof stack - prefix - tail;
        }
    }

    char *p = line + prefix + message;
    if (etext) {
        *p++ = ':';
        *p++ = ' ';
        memcpy(p, etext, etext_len);
        p += etext_len;
    }
    std::string summaries;
    const bool fresh =
        repeat_filter::filter().admit(std::string_view(line + prefix, static_cast<size_t>(p - line) - prefix), summaries);
    if (!summaries.empty())
        write_line(summaries.data(), summaries.size());
    *p++ = '\n';
    if (fresh)
        write_line(line, static_cast<size_t>(p - line));
    errno = saved_errno;
}

void dbg_msg(int level, const char *fmt, ...)
{
    if (level > log_level.load(std::memory_order_relaxed))
        return;
    va_list ap;
    va_start(ap, fmt);
    err_doit(0, 7, fmt, ap);
    va_end(ap);
}

void err_msg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_doit(0, 6, fmt, ap);
    va_end(ap);
}

void err_ret(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_doit(1, 6, fmt, ap);
    va_end(ap);
}

void err_sys(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_doit(1, 3, fmt, ap);
    va_end(ap);
    exit(1);
}

void err_quit(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_doit(0, 3, fmt, ap);
    va_end(ap);
    exit(1);
}

void err_dump(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    err_doit(1, 3, fmt, ap);
    va_end(ap);
    abort();
}

} // extern "C"

namespace {

// The path whose log was handed over as a descriptor (begin_log_fd); empty
// when the log was opened by name.
std::string handed_over_path;

// fd becomes the log target (or none when fd < 0).
int take_log(int fd)
{
    const int old = log_fd.load();
    if (fd < 0) {
        const int saved_errno = errno;
        log_fd.store(-1);
        if (old >= 0)
            ::close(old);
        release_held(STDERR_FILENO);
        errno = saved_errno;
        return -1;
    }
    release_held(fd);
    // Moving the new file onto the old descriptor number means a thread that
    // is writing a line right now still writes to a log, never to a
    // descriptor that something else has opened meanwhile.
    if (old >= 0 && old != fd && ::dup2(fd, old) == old) {
        ::close(fd);
        return 0;
    }
    log_fd.store(fd);
    if (old >= 0 && old != fd)
        ::close(old);
    return 0;
}

} // namespace

extern "C" {

int begin_log(const char *path)
{
    // A log handed over for this path stays: the name may lead to someone
    // else's file by now.
    if (path && log_fd.load() >= 0 && !handed_over_path.empty() && handed_over_path == path)
        return 0;
    handed_over_path.clear();
    return take_log(path ? ::open(path, O_WRONLY | O_APPEND | O_CREAT, 0666) : -1);
}

int begin_log_fd(int fd, const char *path)
{
    if (fd < 0)
        return -1;
    take_log(fd);
    handed_over_path = path ? path : "";
    return 0;
}

int log_handed_over(const char *path)
{
    return path && log_fd.load() >= 0 && !handed_over_path.empty() && handed_over_path == path;
}

void hold_log_lines(int on)
{
    if (!on) {
        release_held(STDERR_FILENO);
        return;
    }
    std::lock_guard lock(held_lock);
    // Lines held before a fork are the parent's to write.
    held_lines.clear();
    holding = true;
}

int daemon_init(const char *path)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        exit(0);

    setsid();
    signal(SIGHUP, SIG_IGN);

    pid = fork();
    if (pid < 0)
        return -1;
    // The first child shares the stdio buffers that the parent flushed
    // already; _exit keeps them from being written twice.
    if (pid > 0)
        _exit(0);

    // A failed chdir leaves the process where it was, which does no harm.
    [[maybe_unused]] int rc = chdir("/");
    umask(0);
    for (int fd = 0; fd < 1024; fd++)
        ::close(fd);
    log_fd.store(-1);
    return begin_log(path);
}

int is_link_or_dir(const char *path)
{
    struct stat st {};
    if (!path || lstat(path, &st) != 0)
        return 1;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_nlink >= 2)
        return 1;
    return 0;
}

} // extern "C"
