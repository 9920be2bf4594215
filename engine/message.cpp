// Session message units. Threads of one process and several processes write
// to the same socket, so a unit leaves in one write call under a lock: the
// kernel then never puts another writer's bytes inside it.

#include "message.h"

#include "io.h"
#include "shown_text.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <span>
#include <vector>

namespace {

std::mutex &send_lock()
{
    static std::mutex lock;
    // A fork while another thread sends must not leave the child with a
    // lock nobody will release.
    static const int registered = pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); },
                                                 [] { lock.unlock(); });
    (void)registered;
    return lock;
}

// A peer that has gone must give an error, not end the process.
ssize_t send_nosignal(int fd, void *buf, size_t count)
{
    return send(fd, buf, count, MSG_NOSIGNAL);
}

using bytes = std::span<const unsigned char>;

// Sends the parts as the payload of one unit.
int send_unit(int fd, std::initializer_list<bytes> parts)
{
    size_t len = 0;
    for (bytes p : parts)
        len += p.size();
    if (len > UINT32_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<unsigned char> unit;
    try {
        unit.resize(4 + len);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    const uint32_t be_len = htonl(static_cast<uint32_t>(len));
    memcpy(unit.data(), &be_len, 4);
    size_t off = 4;
    for (bytes p : parts) {
        if (!p.empty())
            memcpy(unit.data() + off, p.data(), p.size());
        off += p.size();
    }

    std::lock_guard guard{send_lock()};
    int r = ion(fd, unit.data(), unit.size(), send_nosignal);
    // Not a socket (a pipe, a terminal): a plain write does the same.
    if (r < 0 && errno == ENOTSOCK)
        r = writen(fd, unit.data(), unit.size());
    return r < 0 ? -1 : 0;
}

bytes raw_bytes(const void *p, size_t n)
{
    return {static_cast<const unsigned char *>(p), n};
}

} // namespace

extern "C" int send_msg(int fd, const void *payload, size_t len)
{
    if (!payload && len > 0) {
        errno = EINVAL;
        return -1;
    }
    return send_unit(fd, {raw_bytes(payload, len)});
}

extern "C" int send_text_msg(int fd, int type, const char *text)
{
    const int32_t t = type;
    // Longer texts would be skipped whole by every receiver.
    const size_t n = text ? strnlen(text, SSLVPN_MAX_TEXT) : 0;
    static const char nul = '\0';
    return send_unit(fd, {raw_bytes(&t, sizeof t), raw_bytes(text, n), raw_bytes(&nul, 1)});
}

extern "C" int send_int_msg(int fd, int type, int32_t value)
{
    const int32_t t = type;
    return send_unit(fd, {raw_bytes(&t, sizeof t), raw_bytes(&value, sizeof value)});
}

extern "C" int recv_msg(int fd, void *buf, size_t size)
{
    // The result is the length as an int.
    size = std::min<size_t>(size, INT_MAX);
    for (;;) {
        uint32_t be_len;
        if (readn(fd, &be_len, sizeof be_len) < 0)
            return -1;
        const uint32_t len = ntohl(be_len);
        if (len <= size) {
            if (readn(fd, buf, len) < 0)
                return -1;
            return static_cast<int>(len);
        }
        // Too big for the caller: drop it and take the next unit.
        unsigned char scrap[1024];
        for (uint32_t left = len; left > 0;) {
            const uint32_t piece = std::min<uint32_t>(left, sizeof scrap);
            if (readn(fd, scrap, piece) < 0)
                return -1;
            left -= piece;
        }
    }
}

extern "C" void errno_text(char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    const int err = errno;
    // GNU and XSI strerror_r differ in their result; accept either.
    struct pick {
        char *buf;
        size_t size;
        int err;
        void operator()(char *r) const
        {
            if (r != buf) {
                strncpy(buf, r, size - 1);
                buf[size - 1] = '\0';
            }
        }
        void operator()(int r) const
        {
            if (r != 0)
                snprintf(buf, size, "Unknown error %d", err);
        }
    };
    buf[0] = '\0';
    pick{buf, size, err}(strerror_r(err, buf, size));
    errno = err;
}

extern "C" void replace_char(char *text, char c, char replacement)
{
    // The terminator is not part of the text.
    if (!text || c == '\0')
        return;
    for (char *p = text; (p = strchr(p, c)); ++p)
        *p = replacement;
}

namespace hvc::msg {

namespace {

// The first words of the clients' own questions, exactly as the engine
// writes them.
constexpr std::string_view certificate_word = "Certificate:";
constexpr std::string_view change_password_word = "ChangePassword:";

} // namespace

std::string dollar_line(std::string_view gateway_text)
{
    return hvc::shown_text(gateway_text, {.escape_dollar = true});
}

question_parts kind_of_question(std::string_view question)
{
    if (question.starts_with(certificate_word))
        return {question_kind::certificate, question.substr(certificate_word.size())};
    if (question.starts_with(change_password_word))
        return {question_kind::change_password, question.substr(change_password_word.size())};
    return {question_kind::text, question};
}

std::string gateway_question(std::string_view gateway_text)
{
    return std::string(gateway_mark) + dollar_line(gateway_text);
}

std::string dollar_lines(std::span<const std::string> lines)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out.push_back(line_break);
        out.append(dollar_line(lines[i]));
    }
    return out;
}

std::string certificate_fingerprint(std::string_view question)
{
    constexpr std::string_view label = "SHA-256 Fingerprint: ";
    constexpr size_t pairs = 32;
    std::string found;
    while (!question.empty()) {
        const size_t end = question.find(line_break);
        std::string_view line = question.substr(0, end);
        question.remove_prefix(end == std::string_view::npos ? question.size() : end + 1);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (!line.starts_with(label))
            continue;
        line.remove_prefix(label.size());
        if (line.size() != pairs * 3 - 1)
            continue;
        bool well_formed = true;
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            well_formed = well_formed && (i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')));
        }
        if (well_formed)
            found.assign(line);
    }
    return found;
}

} // namespace hvc::msg
