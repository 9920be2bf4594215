// Binary property lists built object by object, for files no writer would
// make: shared references, cycles, nesting past any bound.
//
//   std::string bytes = hvc::test::binary_plist({{BinObject::dict, {1, 2}}, {BinObject::key, {}},
//                                                {BinObject::integer, {}}});
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hvc::test {

// A binary property list of the objects given: a dictionary of one key
// (its references: the key, the value), an array (its references), an
// ASCII key text, the integer 0, an integer of 16 bytes whose upper and
// lower halves are `wide_high` and `wide_low`, a text of the bytes `text`
// (ASCII) or of the 16-bit units they spell (big-endian), or a date of
// `seconds` since 2001. Offsets and references take 4 bytes.
struct BinObject {
    enum Kind { integer, array, dict, key, wide_integer, ascii, utf16, date } kind;
    std::vector<uint32_t> refs;
    uint64_t wide_high = 0, wide_low = 0;
    std::string text;
    double seconds = 0;
};

inline std::string binary_plist(const std::vector<BinObject> &objects)
{
    std::string out = "bplist00";
    auto be = [&](uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    // An object's marker with its count, in the low nibble or after it.
    auto marker = [&](unsigned char kind, size_t n) {
        if (n < 15) {
            out += static_cast<char>(kind | n);
        } else {
            out += static_cast<char>(kind | 0x0f);
            out += '\x12';
            be(n, 4);
        }
    };
    std::vector<uint32_t> offsets;
    for (const BinObject &o : objects) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        switch (o.kind) {
        case BinObject::integer:
            out += '\x10';
            out += '\0';
            break;
        case BinObject::key:
            out += "\x51k";
            break;
        case BinObject::wide_integer:
            out += '\x14';
            be(o.wide_high, 8);
            be(o.wide_low, 8);
            break;
        case BinObject::ascii:
        case BinObject::utf16: {
            marker(o.kind == BinObject::ascii ? 0x50 : 0x60,
                   o.kind == BinObject::ascii ? o.text.size() : o.text.size() / 2);
            out += o.text;
            break;
        }
        case BinObject::date: {
            uint64_t bits = 0;
            static_assert(sizeof bits == sizeof o.seconds);
            std::memcpy(&bits, &o.seconds, sizeof bits);
            out += '\x33';
            be(bits, 8);
            break;
        }
        case BinObject::array:
        case BinObject::dict: {
            marker(o.kind == BinObject::dict ? 0xd0 : 0xa0,
                   o.kind == BinObject::dict ? o.refs.size() / 2 : o.refs.size());
            for (uint32_t r : o.refs)
                be(r, 4);
            break;
        }
        }
    }
    const uint64_t table = out.size();
    for (uint32_t off : offsets)
        be(off, 4);
    out += std::string(6, '\0');
    out += '\x04';
    out += '\x04';
    be(objects.size(), 8);
    be(0, 8);
    be(table, 8);
    return out;
}

}  // namespace hvc::test
