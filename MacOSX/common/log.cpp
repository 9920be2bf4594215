#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/common.h"
#include "platform/fs/macos_root.h"
#include "unique_fd.h"

namespace {

constexpr size_t path_size = 1024;
constexpr size_t max_base_name = 62;

struct log_state {
    std::mutex lock; // guards path and size
    char path[path_size] = {};
    int32_t size = 0;
    std::atomic<int> level{HVCC_LOG_INFO};
    std::atomic<int> console{0};
};

log_state &state()
{
    static log_state s;
    return s;
}

const char *level_name(int level)
{
    switch (level) {
    case HVCC_LOG_ERROR:
        return "EROR";
    case HVCC_LOG_WARN:
        return "WARN";
    case HVCC_LOG_DEBUG:
        return "DEBG";
    default:
        return "INFO";
    }
}

// The log is written by the process that owns it and read by the suite's
// own tools: others may read, nobody else may write (a root daemon's log
// must not take lines, links or truncation from a user).
constexpr mode_t log_dir_mode = 0755;
constexpr mode_t log_file_mode = 0640;

// Makes the Logs folder, or narrows one of ours that others could write
// (left so by earlier versions); never through a link.
void make_log_dir(const std::string &dir)
{
    if (mkdir(dir.c_str(), log_dir_mode) != 0 && errno != EEXIST)
        return;
    hvc::unique_fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd && fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != log_dir_mode)
        fchmod(fd.get(), log_dir_mode);
}

// A log file is appended to only when it is a regular file with one name,
// reached without a link: a planted link or hard link cannot make this
// process append to another file.
hvc::unique_fd open_log_append(const char *path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        hvc::unique_fd fd(open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            fd.reset(open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, log_file_mode));
            if (!fd && errno == EEXIST)
                continue;
            if (fd)
                fchmod(fd.get(), log_file_mode);
        }
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
            return hvc::unique_fd();
        if (st.st_uid == geteuid() && (st.st_mode & 0137) != 0)
            fchmod(fd.get(), log_file_mode);
        return fd;
    }
    return hvc::unique_fd();
}

// One call is one line: control characters of the message (text that may
// come from a peer) are written escaped, only the final line feed stays.
void append_escaped(std::string &out, const char *msg, size_t len)
{
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(msg[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// A full log becomes the one older file that is kept (replacing the one
// before it) and the next line begins a new file, so what a flood of lines
// pushes out is at least one file's worth of the latest lines, never the
// whole log. Caller holds the lock.
void rotate(log_state &s)
{
    const std::string older = std::string(s.path) + HVCC_LOG_OLDER_SUFFIX;
    if (rename(s.path, older.c_str()) != 0)
        unlink(s.path);
    s.size = 0;
}

// Caller holds the lock.
void choose_file(log_state &s, const std::string &path)
{
    const size_t n = std::min(path.size(), path_size - 1);
    std::memcpy(s.path, path.data(), n);
    s.path[n] = '\0';
    struct stat st {};
    if (lstat(s.path, &st) != 0) {
        s.size = 0;
    } else if (st.st_size > HVCC_LOG_MAX_SIZE) {
        rotate(s);
    } else {
        s.size = static_cast<int32_t>(st.st_size);
    }
}

void choose_in_dir(const std::string &dir, const char *name)
{
    if (name == nullptr)
        return;
    const std::string logs = dir + "/Logs";
    make_log_dir(logs);
    log_state &s = state();
    std::lock_guard g(s.lock);
    choose_file(s, logs + "/" + name);
}

std::string support_dir()
{
    char dir[path_size];
    hvcc_get_support_dir(dir, sizeof dir);
    return dir;
}

std::string base_name(const char *file)
{
    if (file == nullptr || file[0] == '\0')
        return "unknown";
    std::string name = file;
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos)
        name.erase(dot);
    if (name.size() > max_base_name)
        name.resize(max_base_name);
    return name;
}

// The lines each recent user has caused this second. The table is small
// and bounded: a user not seen for the longest time gives its place up.
struct uid_budget {
    unsigned uid = 0;
    int64_t second = -1;
    int used = 0;
    unsigned long dropped = 0;
};

struct uid_limiter {
    std::mutex lock;
    uid_budget slots[64];
};

uid_limiter &limiter()
{
    static uid_limiter l;
    return l;
}

int64_t monotonic_second()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Whether uid may have one more line now; *dropped_before receives the
// count of its lines dropped since its last written one.
bool admit_uid(unsigned uid, unsigned long *dropped_before)
{
    *dropped_before = 0;
    uid_limiter &l = limiter();
    const int64_t now = monotonic_second();
    std::lock_guard g(l.lock);
    uid_budget *slot = nullptr;
    uid_budget *oldest = &l.slots[0];
    for (uid_budget &b : l.slots) {
        if (b.second >= 0 && b.uid == uid) {
            slot = &b;
            break;
        }
        if (b.second < oldest->second)
            oldest = &b;
    }
    if (slot == nullptr) {
        slot = oldest;
        *slot = uid_budget{uid, now, 0, 0};
    }
    if (slot->second != now) {
        slot->second = now;
        slot->used = 0;
    }
    if (slot->used >= HVCC_LOG_UID_LINES_PER_SECOND) {
        ++slot->dropped;
        return false;
    }
    ++slot->used;
    *dropped_before = slot->dropped;
    slot->dropped = 0;
    return true;
}

std::string time_stamp()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char day[64];
    strftime(day, sizeof day, "%Y%m%d %T", &local);
    char out[96];
    std::snprintf(out, sizeof out, "%s.%03d ", day, static_cast<int>(now.tv_nsec / 1000000));
    return out;
}

void write_formatted(const char *module, int level, const char *file, const char *func, int line, const char *fmt,
                     va_list ap) __attribute__((format(printf, 6, 0)));
void write_formatted(const char *module, int level, const char *file, const char *func, int line, const char *fmt,
                     va_list ap)
{
    char msg[HVCC_LOG_MAX_MESSAGE + 1];
    msg[0] = '\0';
    if (fmt != nullptr && std::vsnprintf(msg, sizeof msg, fmt, ap) < 0)
        msg[0] = '\0';
    hvcc_write_logc(module, level, file, func, line, msg);
}

} // namespace

extern "C" {

void hvcc_write_logc(const char *module, int level, const char *file, const char *, int line, const char *msg)
{
    log_state &s = state();
    if (level > HVCC_LOG_DEBUG || level > s.level.load(std::memory_order_relaxed))
        return;
    if (module == nullptr || module[0] == '\0')
        module = "unknown";
    if (msg == nullptr)
        msg = "";

    const size_t msg_len = std::strlen(msg);
    const bool has_newline = msg_len > 0 && msg[msg_len - 1] == '\n';
    std::string text = time_stamp();
    text += '[';
    text += module;
    text += ':';
    text += level_name(level);
    text += "] ";
    text += base_name(file);
    text += ':';
    text += std::to_string(line);
    text += ' ';
    append_escaped(text, msg, has_newline ? msg_len - 1 : msg_len);
    text += '\n';

    {
        std::lock_guard g(s.lock);
        if (s.path[0] == '\0') {
            const std::string logs = support_dir() + "/Logs";
            make_log_dir(logs);
            choose_file(s, logs + "/" HVCC_LOG_DEFAULT_FILE);
        }
        if (hvc::unique_fd fd = open_log_append(s.path)) {
            const ssize_t n = write(fd.get(), text.data(), text.size());
            if (n > 0) {
                s.size = static_cast<int32_t>(std::min<int64_t>(int64_t(s.size) + n, INT32_MAX));
                if (s.size > HVCC_LOG_MAX_SIZE)
                    rotate(s);
            }
        }
    }
    if (s.console.load(std::memory_order_relaxed)) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void hvcc_write_log(const char *module, int level, const char *fmt, va_list ap)
{
    if (level > HVCC_LOG_DEBUG || level > state().level.load(std::memory_order_relaxed))
        return;
    write_formatted(module, level, "", "", 0, fmt, ap);
}

void hvcc_write_logv(const char *module, int level, const char *file, const char *func, int line, const char *fmt,
                     ...)
{
    if (level > HVCC_LOG_DEBUG || level > state().level.load(std::memory_order_relaxed))
        return;
    va_list ap;
    va_start(ap, fmt);
    write_formatted(module, level, file, func, line, fmt, ap);
    va_end(ap);
}

void hvcc_write_logv_uid(unsigned uid, const char *module, int level, const char *file, const char *func, int line,
                         const char *fmt, ...)
{
    if (level > HVCC_LOG_DEBUG || level > state().level.load(std::memory_order_relaxed))
        return;
    if (uid != 0) {
        unsigned long dropped = 0;
        if (!hvcc_log_admit_uid(uid, &dropped))
            return;
        if (dropped > 0) {
            char note[128];
            std::snprintf(note, sizeof note, "%lu more lines caused by uid %u were not written", dropped, uid);
            hvcc_write_logc(module, HVCC_LOG_WARN, file, func, line, note);
        }
    }
    va_list ap;
    va_start(ap, fmt);
    write_formatted(module, level, file, func, line, fmt, ap);
    va_end(ap);
}

int hvcc_log_admit_uid(unsigned uid, unsigned long *dropped_before)
{
    unsigned long ignored = 0;
    if (dropped_before == nullptr)
        dropped_before = &ignored;
    *dropped_before = 0;
    return uid == 0 || admit_uid(uid, dropped_before) ? 1 : 0;
}

void hvcc_set_log_file(const char *name)
{
    choose_in_dir(support_dir(), name);
}

void hvcc_set_root_log_file(const char *name)
{
    choose_in_dir(macos_path(HVCC_SYSTEM_SUPPORT_DIR), name);
}

void hvcc_set_full_log_file(const char *path)
{
    if (path == nullptr)
        return;
    log_state &s = state();
    std::lock_guard g(s.lock);
    choose_file(s, path);
}

const char *hvcc_get_log_file(void)
{
    return state().path;
}

void hvcc_set_log_level(int level)
{
    state().level.store(level, std::memory_order_relaxed);
}

int hvcc_get_log_level(void)
{
    return state().level.load(std::memory_order_relaxed);
}

void hvcc_set_log_to_console(int flag)
{
    state().console.store(flag != 0, std::memory_order_relaxed);
}

int hvcc_log_level_plk_to_mac(int level)
{
    static constexpr int map[] = {0, 0, 0, 0, 1, 2, 2, 3};
    return level >= 0 && level < 8 ? map[level] : HVCC_LOG_DEBUG;
}

int hvcc_log_level_mac_to_plk(int level)
{
    static constexpr int map[] = {3, 4, 6, 7};
    return level >= 0 && level < 4 ? map[level] : 7;
}

} // extern "C"
