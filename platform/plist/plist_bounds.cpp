#include "platform/plist/plist_bounds.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pl {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailer = 32;
constexpr const char *kWide = "it holds an integer beyond 64 bits";

// Big-endian unsigned number of `width` bytes at `at` (width 1 to 8).
uint64_t be(std::string_view data, size_t at, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
}

// A binary list as its trailer describes it; every position read through
// it is checked against the data.
class binary_list {
public:
    explicit binary_list(std::string_view data) : data_(data) {}

    const char *open()
    {
        if (data_.size() < kBinaryMagic.size() + kTrailer)
            return "it is cut short";
        const size_t t = data_.size() - kTrailer;
        offset_width_ = static_cast<unsigned char>(data_[t + 6]);
        ref_width_ = static_cast<unsigned char>(data_[t + 7]);
        const uint64_t count = be(data_, t + 8, 8);
        top_ = be(data_, t + 16, 8);
        const uint64_t table = be(data_, t + 24, 8);
        if (offset_width_ < 1 || offset_width_ > 8 || ref_width_ < 1 || ref_width_ > 8)
            return "its tables have no valid widths";
        if (count > kMaxObjects)
            return "it holds too many objects";
        if (count == 0 || top_ >= count || table < kBinaryMagic.size() || table > t ||
            count * offset_width_ > t - table)
            return "its tables do not hold together";
        count_ = static_cast<size_t>(count);
        table_ = static_cast<size_t>(table);
        return nullptr;
    }

    size_t count() const { return count_; }
    size_t top() const { return static_cast<size_t>(top_); }

    // What the library makes of an object: the references it holds (none
    // for a scalar), left where they lie in the data so that a check of a
    // deep file holds no copy of them, and the bytes of text, data or key
    // it holds itself.
    struct parsed {
        size_t refs_at = 0;
        size_t ref_count = 0;
        size_t key_count = 0;  // a dictionary's first references, which name its keys
        uint64_t bytes = 0;
    };

    // The i-th reference of an object read; its own checks are child()'s.
    size_t ref(const parsed &object, size_t i) const
    {
        return static_cast<size_t>(be(data_, object.refs_at + i * ref_width_, ref_width_));
    }

    // nullptr, or why the i-th reference of an object read cannot be
    // taken: it names no object, or a dictionary's key is no text. Checked
    // as the walk reaches each reference rather than all at once when the
    // object is read: an object named many times over, under other numbers,
    // would otherwise have all its references read each time.
    const char *child(const parsed &object, size_t i, size_t &out) const
    {
        out = ref(object, i);
        if (out >= count_)
            return kOutside;
        if (i < object.key_count) {
            size_t key_pos = 0;
            unsigned char key_marker = 0;
            if (!at(out, key_pos, key_marker))
                return kOutside;
            if ((key_marker >> 4) != 0x5 && (key_marker >> 4) != 0x6)
                return "a dictionary has a key that is no text";
        }
        return nullptr;
    }

    // nullptr, or why the object cannot be taken: it does not lie within
    // the data, it is an integer the library would read as another number,
    // or a text the library would cut at a NUL.
    const char *read(size_t object, parsed &out) const
    {
        out = parsed{};
        size_t pos = 0;
        unsigned char marker = 0;
        if (!at(object, pos, marker))
            return kOutside;
        const unsigned kind = marker >> 4;
        // An integer of 16 bytes is read by its lower 8 alone; one whose
        // upper 8 are not zero is beyond 64 bits.
        if (kind == 0x1 && (marker & 0x0f) >= 4) {
            if ((marker & 0x0f) > 4 || table_ - pos < 16)
                return kWide;
            return be(data_, pos, 8) != 0 ? kWide : nullptr;
        }
        if (kind != 0x4 && kind != 0x5 && kind != 0x6 && kind != 0xA && kind != 0xB && kind != 0xC &&
            kind != 0xD)
            return nullptr;
        uint64_t n = 0;
        if (!length(marker, pos, n))
            return kOutside;
        if (kind == 0x4 || kind == 0x5 || kind == 0x6) {
            const uint64_t width = kind == 0x6 ? 2 : 1;
            if (n > (table_ - pos) / width)
                return kOutside;
            const std::string_view payload = data_.substr(pos, static_cast<size_t>(n * width));
            if (kind == 0x5 && payload.find('\0') != std::string_view::npos)
                return kNul;
            for (size_t i = 0; kind == 0x6 && i < payload.size(); i += 2)
                if (payload[i] == 0 && payload[i + 1] == 0)
                    return kNul;
            // A text of 16-bit units is held as UTF-8: up to 3 bytes a unit.
            out.bytes = kind == 0x6 ? n * 3 : n;
            return nullptr;
        }
        // Arrays, sets and dictionaries hold references; nothing else does.
        const uint64_t refs = kind == 0xD ? n * 2 : n;
        if (n > kMaxObjects || refs * ref_width_ > table_ - pos)
            return kOutside;
        out.refs_at = pos;
        out.ref_count = static_cast<size_t>(refs);
        out.key_count = kind == 0xD ? static_cast<size_t>(n) : 0;
        return nullptr;
    }

private:
    static constexpr const char *kOutside = "an object lies outside it";
    static constexpr const char *kNul = "it holds a text with a NUL inside, which no reader keeps whole";

    // Where an object's marker lies and the marker; false when outside.
    bool at(size_t object, size_t &pos, unsigned char &marker) const
    {
        const uint64_t where = be(data_, table_ + object * offset_width_, offset_width_);
        if (where < kBinaryMagic.size() || where >= table_)
            return false;
        pos = static_cast<size_t>(where);
        marker = static_cast<unsigned char>(data_[pos++]);
        return true;
    }

    // The count of an object's marker, written in the marker or, for 0xf,
    // as an integer after it; false when that integer lies outside.
    bool length(unsigned char marker, size_t &pos, uint64_t &n) const
    {
        n = marker & 0x0f;
        if (n != 0x0f)
            return true;
        if (pos >= table_)
            return false;
        const unsigned char int_marker = static_cast<unsigned char>(data_[pos++]);
        if ((int_marker >> 4) != 0x1 || (int_marker & 0x0f) > 3)
            return false;
        const size_t width = size_t{1} << (int_marker & 0x0f);
        if (width > table_ - pos)
            return false;
        n = be(data_, pos, width);
        pos += width;
        return true;
    }

private:
    std::string_view data_;
    size_t offset_width_ = 0, ref_width_ = 0, count_ = 0, table_ = 0;
    uint64_t top_ = 0;
};

// Depth and expanded size of the binary list's tree, by a walk that keeps
// its own stack (never deeper than the depth bound) and measures each
// object once, however often it is referred to: its objects and its bytes
// are counted as many times as it is reached, since the library builds a
// copy for every reference. The counts of the whole tree so far are kept
// as the walk goes, and it stops as soon as they pass a bound: every step
// adds to them, so the walk takes no more steps than the bounds allow,
// whatever a file repeats (one object under many numbers, each holding many
// references) to make a short file stand for a large tree.
const char *binary_over_bounds(std::string_view data)
{
    binary_list list(data);
    if (const char *why = list.open())
        return why;
    enum : unsigned char { unseen, open, done };
    std::vector<unsigned char> state(list.count(), unseen);
    std::vector<uint32_t> depth(list.count(), 0);
    std::vector<uint32_t> size(list.count(), 0);
    std::vector<uint64_t> bytes(list.count(), 0);
    struct frame {
        size_t object;
        binary_list::parsed read;
        size_t next = 0;
        uint64_t size = 1;
        uint32_t depth = 1;
    };
    std::vector<frame> stack;
    // The whole tree's objects and bytes as far as it has been walked.
    uint64_t all_objects = 0, all_bytes = 0;
    auto count = [&](uint64_t objects, uint64_t held) -> const char * {
        all_objects += objects;
        all_bytes += held;
        if (all_objects > kMaxObjects)
            return "it expands to too many objects";
        if (all_bytes > kMaxBytes)
            return "it expands to too many bytes";
        return nullptr;
    };
    auto enter = [&](size_t object) -> const char * {
        if (stack.size() >= kMaxDepth)
            return "it is nested too deeply";
        frame f{object, {}};
        if (const char *why = list.read(object, f.read))
            return why;
        if (const char *why = count(1, f.read.bytes))
            return why;
        state[object] = open;
        stack.push_back(std::move(f));
        return nullptr;
    };
    if (const char *why = enter(list.top()))
        return why;
    while (!stack.empty()) {
        frame &f = stack.back();
        if (f.next < f.read.ref_count) {
            size_t child = 0;
            if (const char *why = list.child(f.read, f.next++, child))
                return why;
            if (state[child] == open)
                return "an object contains itself";
            if (state[child] == unseen) {
                if (const char *why = enter(child))
                    return why;
                continue;
            }
            if (const char *why = count(size[child], bytes[child]))
                return why;
            f.size += size[child];
            f.read.bytes += bytes[child];
            f.depth = std::max<uint32_t>(f.depth, depth[child] + 1);
        } else {
            const size_t object = f.object;
            const uint64_t total = f.size, held = f.read.bytes;
            const uint32_t levels = f.depth;
            if (levels > kMaxDepth)
                return "it is nested too deeply";
            if (total > kMaxObjects)
                return "it expands to too many objects";
            if (held > kMaxBytes)
                return "it expands to too many bytes";
            state[object] = done;
            size[object] = static_cast<uint32_t>(total);
            bytes[object] = held;
            depth[object] = levels;
            stack.pop_back();
            if (!stack.empty()) {
                frame &parent = stack.back();
                parent.size += total;
                parent.read.bytes += held;
                parent.depth = std::max<uint32_t>(parent.depth, levels + 1);
            }
        }
    }
    return nullptr;
}

bool is_integer_tag(std::string_view tag)
{
    constexpr std::string_view name = "integer";
    return tag.starts_with(name) && (tag.size() == name.size() || std::strchr(" \t\r\n", tag[name.size()]));
}

// Whether the library reads the text of an XML integer as the number it
// writes: it takes one sign, reads the rest as an unsigned number of 64
// bits (clamped past that) and negates it for a '-'.
bool integer_fits(std::string_view text)
{
    std::string digits(text);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+'))
        digits.erase(0, 1);
    if (digits.find_first_of("+-") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 0);
    if (errno == ERANGE)
        return false;
    return !negative || v <= (1ULL << 63);
}

// Elements of an XML list: their nesting (the <plist> wrapper besides the
// objects), their number and the bytes of text between the markup (what
// the library may hold, an XML list referring to nothing).
//
// The count is only worth anything if it reads the markup exactly as the
// library's tokenizer does. That tokenizer skips double-quoted text inside
// tags, processing instructions and document type declarations, and reads
// a declaration with an internal subset on to its "]>", wherever in the
// file it stands. So every construct the two could read differently is
// refused rather than guessed at: a single quote inside a tag, a double
// quote in a tag's name, a '<' anywhere but at the opening of a construct
// (inside a quoted value, a comment, CDATA, a processing instruction or a
// declaration), a double quote left open where the check ends a
// processing instruction or declaration, a document type that is not of
// the plain form (name and quoted identifiers, no internal subset) or that
// follows the first element, any other "<!" declaration, and a processing
// instruction inside the body.
const char *xml_over_bounds(std::string_view data)
{
    constexpr const char *kHidden = "it hides markup where the reader may not look";
    size_t depth = 0, objects = 0, bytes = 0;
    bool in_body = false;
    // Position past the next `end` from `from`, having checked that what
    // lies between holds no '<' the library might read as a tag and, where
    // the library skips quoted text, that no double quote is left open.
    const char *why = nullptr;
    auto skip_past = [&](size_t from, std::string_view end, bool quotes_skipped = false) -> size_t {
        const size_t at = data.find(end, from);
        if (at == std::string_view::npos) {
            why = "it is cut short";
            return at;
        }
        const std::string_view between = data.substr(from, at - from);
        if (between.find('<') != std::string_view::npos ||
            (quotes_skipped && std::count(between.begin(), between.end(), '"') % 2 != 0)) {
            why = kHidden;
            return std::string_view::npos;
        }
        return at + end.size();
    };
    size_t text_from = 0;
    for (size_t pos = data.find('<'); pos != std::string_view::npos; pos = data.find('<', pos)) {
        bytes += pos - text_from;
        if (bytes > kMaxBytes)
            return "it holds too many bytes";
        const std::string_view rest = data.substr(pos);
        if (rest.starts_with("<?")) {
            if (depth > 0)
                return kHidden;
            pos = skip_past(pos + 2, "?>", true);
        } else if (rest.starts_with("<!--")) {
            pos = skip_past(pos + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            const size_t from = pos + 9;
            pos = skip_past(from, "]]>");
            if (pos != std::string_view::npos)
                bytes += pos - 3 - from;
        } else if (rest.starts_with("<!DOCTYPE")) {
            if (in_body)
                return kHidden;
            const size_t end = data.find('>', pos);
            if (end == std::string_view::npos)
                return "it is cut short";
            if (data.substr(pos, end - pos).find_first_of("['") != std::string_view::npos)
                return "it defines its own document type";
            pos = skip_past(pos + 2, ">", true);
        } else if (rest.starts_with("<!")) {
            return kHidden;
        } else if (rest.starts_with("</")) {
            if (depth == 0)
                return "it closes more than it opens";
            --depth;
            const size_t end = data.find('>', pos);
            if (end != std::string_view::npos &&
                data.substr(pos, end - pos).find_first_of("\"'") != std::string_view::npos)
                return kHidden;
            pos = skip_past(pos + 2, ">");
        } else {
            // A start tag; a double-quoted attribute value is skipped as
            // the library skips it, but may hold no '<' of its own. The
            // library reads the tag's name up to white space without
            // heeding quotes: a quote there would pair otherwise.
            size_t end = pos + 1;
            bool quoted = false, named = false;
            for (; end < data.size(); ++end) {
                const char c = data[end];
                if (c == '<')
                    return kHidden;
                if (quoted) {
                    if (c == '"')
                        quoted = false;
                } else if (c == '"') {
                    if (!named)
                        return kHidden;
                    quoted = true;
                } else if (c == '\'') {
                    return kHidden;
                } else if (c == '>') {
                    break;
                } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                    named = true;
                }
            }
            if (end >= data.size())
                return "it is cut short";
            in_body = true;
            if (++objects > kMaxObjects + 1)
                return "it holds too many objects";
            if (depth + 1 > kMaxDepth + 1)
                return "it is nested too deeply";
            if (data[end - 1] != '/') {
                ++depth;
                if (is_integer_tag(data.substr(pos + 1, end - pos - 1)) &&
                    !integer_fits(data.substr(end + 1, data.find('<', end + 1) - end - 1)))
                    return kWide;
            }
            pos = end + 1;
        }
        if (why)
            return why;
        if (pos == std::string_view::npos || pos > data.size())
            return "it is cut short";
        text_from = pos;
    }
    if (bytes + (data.size() - text_from) > kMaxBytes)
        return "it holds too many bytes";
    return nullptr;
}

} // namespace

const char *over_bounds(std::string_view data)
{
    if (data.starts_with(kBinaryMagic))
        return binary_over_bounds(data);
    return xml_over_bounds(data);
}

} // namespace pl
