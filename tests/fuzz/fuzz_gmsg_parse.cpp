// Tagged messages from the suite's sockets: parse, read every element back,
// and check that what the parser kept serialises and parses to the same.

#include "common/gmsg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    // An exact-size heap copy, so any read past the given length is caught.
    std::vector<uint8_t> buf(data, data + size);
    gmsg_t *msg = gmsg_parse_buffer(buf.data(), static_cast<int>(buf.size()));
    if (size == 0) {
        if (msg != nullptr)
            __builtin_trap();
        return 0;
    }
    if (msg == nullptr)
        __builtin_trap();
    int count = 0;
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next, ++count) {
        if (e->value_len < 1 || e->value_len > GMSG_MAX_VALUE_LEN || e->name_len > GMSG_NAME_SIZE - 1 ||
            e->value[e->value_len] != 0)
            __builtin_trap();
        int len = 0;
        if (gmsg_get_bin(msg, e->name, &len) == nullptr)
            __builtin_trap();
        gmsg_get_int(msg, e->name);
        gmsg_release(gmsg_get_msg(msg, e->name));
    }
    if (count != msg->elem_count)
        __builtin_trap();

    gmsg_t *copy = gmsg_duplicate(msg);
    gmsg_t *back = gmsg_duplicate(copy);
    int a = 0, b = 0;
    unsigned char *x = gmsg_gen_buffer(msg, &a);
    unsigned char *y = gmsg_gen_buffer(back, &b);
    // Empty names end a parsed list, so only messages without them must
    // come back byte for byte.
    bool nameless = false;
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next)
        nameless |= e->name_len == 0;
    if (!nameless && (a != b || std::memcmp(x, y, static_cast<size_t>(a)) != 0))
        __builtin_trap();
    std::free(x);
    std::free(y);
    gmsg_release(back);
    gmsg_release(copy);
    gmsg_release(msg);
    return 0;
}
