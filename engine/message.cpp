// Session message units. Threads of one process and several processes write
// to the same socket, so a unit leaves in one write call under a lock: the
// kernel then never puts another writer's bytes inside it.

#include "message.h"

#include "io.h"
#include "shown_text.h"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/uspoof.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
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

// ICU's confusable data, opened once for the process; null when ICU could
// not open it. Taking a skeleton does not change the checker, so threads
// share it.
const USpoofChecker *spoof_checker()
{
    static const std::unique_ptr<USpoofChecker, decltype(&uspoof_close)> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker *sc = uspoof_open(&status);
        if (U_FAILURE(status) && sc) {
            uspoof_close(sc);
            sc = nullptr;
        }
        return std::unique_ptr<USpoofChecker, decltype(&uspoof_close)>(sc, &uspoof_close);
    }();
    return checker.get();
}

// Runs an ICU function that writes UTF-16 into a buffer: once for the size,
// once to fill it. Empty optional on any error.
template <class Fill>
std::optional<std::u16string> icu_string(Fill fill)
{
    UErrorCode status = U_ZERO_ERROR;
    const int32_t need = fill(nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return std::nullopt;
    std::u16string out(static_cast<size_t>(std::max(need, 0)), u'\0');
    status = U_ZERO_ERROR;
    const int32_t got = fill(out.data(), need, &status);
    if (U_FAILURE(status) || got != need)
        return std::nullopt;
    return out;
}

// What a reader compares with a word when the glyphs are all there is to go
// by. Each character becomes the prototype of the characters that look like
// it (Unicode's confusable skeleton: a Cyrillic or Greek letter, a
// full-width form, a look-alike colon become the Latin one), then the case
// is folded, and what does not tell one word from another is dropped:
// combining marks, blank space, punctuation, modifier symbols, controls and
// what shows nothing. Where a line wraps and which way it runs are the
// terminal's; a word's letters in order are the text's. Empty optional when
// ICU could not do it.
std::optional<std::u16string> folded_skeleton(std::string_view utf8)
{
    const USpoofChecker *sc = spoof_checker();
    if (!sc || utf8.size() > static_cast<size_t>(INT32_MAX / 4))
        return std::nullopt;
    if (utf8.empty())
        return std::u16string();
    const auto utf16 = icu_string([&](char16_t *dest, int32_t cap, UErrorCode *status) {
        int32_t len = 0;
        // A byte that is not UTF-8 shows as a replacement character.
        u_strFromUTF8WithSub(dest, cap, &len, utf8.data(), static_cast<int32_t>(utf8.size()), 0xfffd, nullptr,
                             status);
        return len;
    });
    if (!utf16)
        return std::nullopt;
    const auto skeleton = icu_string([&](char16_t *dest, int32_t cap, UErrorCode *status) {
        return uspoof_getSkeleton(sc, 0, utf16->data(), static_cast<int32_t>(utf16->size()), dest, cap, status);
    });
    if (!skeleton)
        return std::nullopt;
    const auto folded = icu_string([&](char16_t *dest, int32_t cap, UErrorCode *status) {
        return u_strFoldCase(dest, cap, skeleton->data(), static_cast<int32_t>(skeleton->size()),
                             U_FOLD_CASE_DEFAULT, status);
    });
    if (!folded)
        return std::nullopt;
    constexpr uint32_t dropped = U_GC_M_MASK | U_GC_Z_MASK | U_GC_P_MASK | U_GC_SK_MASK | U_GC_C_MASK;
    std::u16string out;
    out.reserve(folded->size());
    const int32_t size = static_cast<int32_t>(folded->size());
    for (int32_t i = 0; i < size;) {
        const int32_t at = i;
        UChar32 c;
        U16_NEXT(folded->data(), i, size, c);
        if ((U_GET_GC_MASK(c) & dropped) || u_isUWhiteSpace(c) ||
            u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) || c == 0x2800)
            continue;
        out.append(*folded, static_cast<size_t>(at), static_cast<size_t>(i - at));
    }
    return out;
}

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

bool reads_as_client_question(std::string_view question)
{
    // Computed once: both come from constant words.
    static const std::optional<std::u16string> words[] = {folded_skeleton(certificate_word),
                                                          folded_skeleton(change_password_word)};
    const std::optional<std::u16string> seen = folded_skeleton(hvc::seen_text(question));
    // A text ICU could not fold is marked: the mark is harmless, passing for
    // the clients' question is not.
    if (!seen)
        return true;
    return std::ranges::any_of(words, [&](const std::optional<std::u16string> &word) {
        return !word || seen->find(*word) != std::u16string::npos;
    });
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
