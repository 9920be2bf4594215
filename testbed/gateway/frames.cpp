/*
 * Builds and reads the tunnel's length-prefixed frames, with every field 16-bit big-endian through
 * put16 and get16. encode_frame has frame_header write a well-formed header and then appends the
 * payload. FrameReader::next checks one header at the front of the unread bytes and hands back a
 * view of the payload.
 */
#include "frames.h"

namespace testgw {
namespace {

void put16(std::string &out, std::uint16_t v)
{
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

std::uint16_t get16(std::string_view s, std::size_t at)
{
    // Nothing is bounds-checked here; next calls it only after making sure the whole header is in
    // the buffer.
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]));
}

} // namespace

std::string frame_header(int version, std::uint16_t total, std::uint16_t magic, std::uint16_t packet_length)
{
    std::string out;
    put16(out, total);
    put16(out, magic);
    if (version != 0)
        put16(out, packet_length);
    return out;
}

std::string encode_frame(int version, std::span<const std::uint8_t> payload)
{
    std::size_t header = frame_header_size(version);
    // Example: a 10-byte payload in version 1 gets total 16 and packet length 10; in version 0 it
    // gets total 14, and frame_header leaves the length out.
    std::string out = frame_header(version, static_cast<std::uint16_t>(payload.size() + header), kFrameMagic,
                                   static_cast<std::uint16_t>(payload.size()));
    out.append(reinterpret_cast<const char *>(payload.data()), payload.size());
    return out;
}

FrameReader::Result FrameReader::next(std::string_view buffer, std::size_t &consumed) const
{
    std::size_t header = frame_header_size(version_);
    std::string_view rest = buffer.substr(consumed);
    if (rest.size() < header)
        return {Status::need_more, {}};
    // A version 0 header has no length field, so length_field stays 0 and the check on it below is
    // skipped.
    Result r{Status::frame, {}, get16(rest, 0), get16(rest, 2), header == 6 ? get16(rest, 4) : std::uint16_t{0}};
    if (r.magic != kFrameMagic) {
        r.status = Status::bad_magic;
        return r;
    }
    if (r.total < header) {
        r.status = Status::bad_total;
        return r;
    }
    // Example: with total 16, a version 1 header must carry the packet length 10.
    if (header == 6 && r.length_field != r.total - header) {
        r.status = Status::bad_length_field;
        return r;
    }
    // The header was sound but the frame is cut short, so consumed stays put and the caller reads
    // more bytes and calls again.
    if (rest.size() < r.total) {
        r.status = Status::need_more;
        return r;
    }
    // The span points into buffer itself, so it is valid only while buffer's bytes live.
    r.payload = {reinterpret_cast<const std::uint8_t *>(rest.data()) + header, r.total - header};
    consumed += r.total;
    return r;
}

const char *frame_status_name(FrameReader::Status s)
{
    switch (s) {
    case FrameReader::Status::frame: return "frame";
    case FrameReader::Status::need_more: return "need-more";
    case FrameReader::Status::bad_magic: return "bad-magic";
    case FrameReader::Status::bad_total: return "bad-total";
    case FrameReader::Status::bad_length_field: return "bad-length-field";
    }
    return "?";
}

} // namespace testgw
