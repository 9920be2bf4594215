/*
 * Builds tagged messages as linked lists of heap elements, turns them into the flat buffer laid
 * out in gmsg.h and parses such buffers back. Each element is one calloc block holding the record,
 * its value and zero padding, so a single free() releases it and gmsg_release only walks the list.
 * Adding prepends and parsing adds in buffer order, so a parse reverses the list a second time.
 * Nested messages are kept serialised and reparsed on each gmsg_get_msg, and gmsg_duplicate is a
 * round trip through the same pair.
 */
#include "common/gmsg.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Zero bytes kept behind every value, so values read as terminated texts.
constexpr int value_padding = 4;
// Per element in the buffer: the name's NUL, the type byte, the length word.
constexpr int elem_overhead = 6;
// The header plus the closing zero byte, so an empty message serialises to 21 bytes.
constexpr int buffer_base = GMSG_HEADER_SIZE + 1;

// Header words go least significant byte first whatever the host's byte order; element lengths use
// the big-endian pair below.
void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t get_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Walks from the head and returns the first case-insensitive match; a null message or name reads
// as a missing element to every getter.
const gmsg_elem_t *find_elem(const gmsg_t *msg, const char *name)
{
    if (msg == nullptr || name == nullptr)
        return nullptr;
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next)
        if (strcasecmp(e->name, name) == 0)
            return e;
    return nullptr;
}

void print_msg(const gmsg_t *msg)
{
    std::printf("control type: %d, message type: %d, key count: %d\n", static_cast<int>(msg->ctrl_type),
                static_cast<int>(msg->msg_type), msg->elem_count);
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next) {
        std::printf("%s => ", e->name);
        switch (e->type) {
        case GMSG_TYPE_STR:
        case GMSG_TYPE_INT:
            // Safe to print as text even for a value without its own NUL, because every value is
            // followed by zero padding.
            std::printf("%s\n", reinterpret_cast<const char *>(e->value));
            break;
        case GMSG_TYPE_BIN:
            std::printf("binary\n");
            break;
        case GMSG_TYPE_MSG: {
            std::printf("msg\n===sub msg===\n");
            // A temporary parsed copy is printed one level deeper and released at once.
            if (gmsg_t *sub = gmsg_get_msg(msg, e->name)) {
                print_msg(sub);
                gmsg_release(sub);
            }
            std::printf("===end sub msg===\n");
            break;
        }
        default:
            std::printf("unknown type %d\n", e->type);
            break;
        }
    }
}

} // namespace

extern "C" {

gmsg_t *gmsg_create(uint32_t ctrl_type, uint32_t msg_type)
{
    // calloc leaves elem_count 0 and elems null, so a new message is empty.
    auto *msg = static_cast<gmsg_t *>(std::calloc(1, sizeof(gmsg_t)));
    if (msg == nullptr)
        return nullptr;
    msg->ctrl_type = ctrl_type;
    msg->msg_type = msg_type;
    return msg;
}

void gmsg_release(gmsg_t *msg)
{
    if (msg == nullptr)
        return;
    gmsg_elem_t *e = msg->elems;
    while (e != nullptr) {
        // The next link is read before free(), which releases the record and its value together.
        gmsg_elem_t *next = e->next;
        std::free(e);
        e = next;
    }
    std::free(msg);
}

gmsg_elem_t *gmsg_create_element(const char *name, const void *value, int value_len)
{
    if (name == nullptr)
        return nullptr;
    // A length of zero or less stores no bytes but still gets the padding, so the value reads as
    // an empty text.
    const size_t stored = value_len > 0 ? static_cast<size_t>(value_len) : 0;
    auto *e = static_cast<gmsg_elem_t *>(std::calloc(1, sizeof(gmsg_elem_t) + stored + value_padding));
    if (e == nullptr)
        return nullptr;
    // A 40-character name keeps its first 31 bytes; calloc zeroed the array, so the byte after the
    // copy terminates it.
    const size_t name_len = strnlen(name, GMSG_NAME_SIZE - 1);
    std::memcpy(e->name, name, name_len);
    e->name_len = static_cast<int32_t>(name_len);
    e->value_len = value_len;
    e->value = reinterpret_cast<unsigned char *>(e + 1);
    if (value != nullptr && value_len > 0)
        std::memcpy(e->value, value, stored);
    return e;
}

gmsg_t *gmsg_add_element(gmsg_t *msg, const char *name, const void *value, int value_len, int type)
{
    if (msg == nullptr)
        return nullptr;
    // Out-of-range lengths and failed allocations leave the message unchanged, and msg is returned
    // either way, so the return value does not tell whether the element was added.
    if (value_len < 1 || value_len > GMSG_MAX_VALUE_LEN)
        return msg;
    gmsg_elem_t *e = gmsg_create_element(name, value, value_len);
    if (e == nullptr)
        return msg;
    e->type = static_cast<unsigned char>(type);
    e->next = msg->elems;
    msg->elems = e;
    ++msg->elem_count;
    return msg;
}

gmsg_t *gmsg_add_bin(gmsg_t *msg, const char *name, const void *data, int len)
{
    return gmsg_add_element(msg, name, data, len, GMSG_TYPE_BIN);
}

gmsg_t *gmsg_add_str(gmsg_t *msg, const char *name, const char *text)
{
    if (msg == nullptr || text == nullptr)
        return msg;
    // The length counts the NUL so the receiver gets a terminated text; a 16384-character text
    // needs 16385 bytes and is not added.
    const size_t len = std::strlen(text) + 1;
    if (len > GMSG_MAX_VALUE_LEN)
        return msg;
    return gmsg_add_element(msg, name, text, static_cast<int>(len), GMSG_TYPE_STR);
}

gmsg_t *gmsg_add_int(gmsg_t *msg, const char *name, int32_t value)
{
    char text[16];
    // Any int32 fits in 16 bytes: -2147483648 gives n = 11, stored as 12 bytes with its NUL.
    const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return gmsg_add_element(msg, name, text, n + 1, GMSG_TYPE_INT);
}

gmsg_t *gmsg_add_msg(gmsg_t *msg, const char *name, const gmsg_t *sub)
{
    if (msg == nullptr || name == nullptr || name[0] == '\0' || sub == nullptr)
        return msg;
    int size = 0;
    // The sub-message is serialised now, so later changes to sub do not reach msg; a failure here
    // returns null, unlike the other adders, which return msg.
    unsigned char *buf = gmsg_gen_buffer(sub, &size);
    if (buf == nullptr)
        return nullptr;
    gmsg_add_element(msg, name, buf, size, GMSG_TYPE_MSG);
    std::free(buf);
    return msg;
}

unsigned char *gmsg_gen_buffer(const gmsg_t *msg, int *size)
{
    if (msg == nullptr || size == nullptr)
        return nullptr;
    // Elements hold at most 16384 bytes each; a total past the 32-bit range
    // would take more elements than memory allows, but count in 64 bits anyway.
    int64_t total = buffer_base;
    // Example: one element "id" holding "7" (value_len 2) gives 21 + 2 + 2 + 6 = 31 bytes.
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next)
        total += int64_t(e->name_len) + e->value_len + elem_overhead;
    if (total > INT32_MAX)
        return nullptr;
    auto *buf = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(total)));
    if (buf == nullptr)
        return nullptr;
    // The stored length counts the header and the closing zero byte; the word at offset 12 is
    // always zero.
    put_le32(buf, static_cast<uint32_t>(total));
    put_le32(buf + 4, msg->ctrl_type);
    put_le32(buf + 8, msg->msg_type);
    put_le32(buf + 12, 0);
    put_le32(buf + 16, GMSG_MAGIC);
    unsigned char *p = buf + GMSG_HEADER_SIZE;
    // Written in list order, so the newest element comes first in the buffer.
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next) {
        std::memcpy(p, e->name, static_cast<size_t>(e->name_len));
        p += e->name_len;
        *p++ = 0;
        *p++ = e->type;
        // Only the value_len bytes are copied; the padding behind the value stays out of the
        // buffer.
        put_be32(p, static_cast<uint32_t>(e->value_len));
        p += 4;
        std::memcpy(p, e->value, static_cast<size_t>(e->value_len));
        p += e->value_len;
    }
    *p = 0;
    *size = static_cast<int>(total);
    return buf;
}

gmsg_t *gmsg_parse_buffer(const void *buf, int len)
{
    // The total length and magic words of the header are not checked; the given len is the only
    // bound.
    if (buf == nullptr || len <= 0)
        return nullptr;
    const auto *data = static_cast<const unsigned char *>(buf);
    const size_t size = static_cast<size_t>(len);
    // A buffer too short for the header still names no elements; read what
    // it holds of the two type fields.
    auto field = [&](size_t off) -> uint32_t {
        unsigned char word[4] = {};
        if (off < size)
            std::memcpy(word, data + off, std::min<size_t>(4, size - off));
        return get_le32(word);
    };
    // A buffer shorter than the header still yields a message, with the missing type bytes read as
    // zero.
    gmsg_t *msg = gmsg_create(field(4), field(8));
    if (msg == nullptr)
        return nullptr;
    size_t pos = GMSG_HEADER_SIZE;
    // An element that would run past the given length ends the parse: the
    // elements before it are kept, it and anything after it are dropped.
    while (pos < size && data[pos] != 0) {
        // Tracing the 31-byte buffer: name "id" at 20, type byte at 23, length 2 at 24, value at
        // 28, next pos 30 holds the closing zero.
        const auto *name = reinterpret_cast<const char *>(data + pos);
        const size_t name_len = strnlen(name, size - pos);
        // A name with no NUL inside the buffer ends the parse.
        if (name_len == size - pos)
            break;
        size_t p = pos + name_len + 1;
        // The type byte and the four-byte length must both fit.
        if (size - p < 5)
            break;
        const unsigned char type = data[p];
        const uint32_t value_len = get_be32(data + p + 1);
        p += 5;
        if (value_len > size - p)
            break;
        // A value of length 0 or above 16384 is skipped, but pos still moves past it, so later
        // elements are kept; unknown type bytes are kept as they are.
        if (value_len >= 1 && value_len <= GMSG_MAX_VALUE_LEN)
            gmsg_add_element(msg, name, data + p, static_cast<int>(value_len), type);
        pos = p + value_len;
    }
    return msg;
}

gmsg_t *gmsg_duplicate(const gmsg_t *msg)
{
    if (msg == nullptr)
        return nullptr;
    // The copy lists its elements in the reverse of msg's order, so where two elements share a
    // name a lookup finds the other one.
    int size = 0;
    unsigned char *buf = gmsg_gen_buffer(msg, &size);
    if (buf == nullptr)
        return nullptr;
    gmsg_t *copy = gmsg_parse_buffer(buf, size);
    std::free(buf);
    return copy;
}

int gmsg_delete(gmsg_t *msg, const char *name)
{
    if (msg == nullptr || name == nullptr || name[0] == '\0')
        return -1;
    for (gmsg_elem_t **link = &msg->elems; *link != nullptr; link = &(*link)->next) {
        gmsg_elem_t *e = *link;
        // Matches with case, unlike the lookups; only the first match is removed, and 0 comes back
        // whether or not one was found.
        if (std::strcmp(e->name, name) == 0) {
            *link = e->next;
            std::free(e);
            --msg->elem_count;
            break;
        }
    }
    return 0;
}

const void *gmsg_get_bin(const gmsg_t *msg, const char *name, int *len)
{
    if (len == nullptr)
        return nullptr;
    const gmsg_elem_t *e = find_elem(msg, name);
    if (e == nullptr)
        return nullptr;
    *len = e->value_len;
    return e->value;
}

const char *gmsg_get_str(const gmsg_t *msg, const char *name)
{
    const gmsg_elem_t *e = find_elem(msg, name);
    return e ? reinterpret_cast<const char *>(e->value) : nullptr;
}

int gmsg_get_int(const gmsg_t *msg, const char *name)
{
    const gmsg_elem_t *e = find_elem(msg, name);
    // A missing element gives -1, the same as a stored -1; a value that is not a number gives 0.
    if (e == nullptr)
        return -1;
    // Like atoi, but a run of digits past the 32-bit range saturates instead
    // of being undefined.
    const long long v = std::strtoll(reinterpret_cast<const char *>(e->value), nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(v);
}

gmsg_t *gmsg_get_msg(const gmsg_t *msg, const char *name)
{
    const gmsg_elem_t *e = find_elem(msg, name);
    if (e == nullptr)
        return nullptr;
    // A new message on each call, which the caller releases with gmsg_release.
    return gmsg_parse_buffer(e->value, e->value_len);
}

void gmsg_print_all(const gmsg_t *msg)
{
    if (msg == nullptr)
        return;
    print_msg(msg);
}

} // extern "C"
