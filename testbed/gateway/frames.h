// Tunnel frames on the TLS connection after /remote/sslvpn-tunnel.
//   version 0: total length (16-bit BE, header included), 0x5050, HDLC bytes
//   version 1: total length, 0x5050, packet length (16-bit BE), PPP packet
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace testgw {

inline constexpr std::uint16_t kFrameMagic = 0x5050;

constexpr std::size_t frame_header_size(int version) { return version == 0 ? 4 : 6; }

// A well-formed frame around `payload`.
std::string encode_frame(int version, std::span<const std::uint8_t> payload);

// A header with exactly the given fields, for frames that are meant to be wrong.
std::string frame_header(int version, std::uint16_t total, std::uint16_t magic, std::uint16_t packet_length);

// Takes frames off the front of a byte stream. The gateway holds its peer to
// the layout strictly: any defect ends the tunnel, so that a client that
// writes a broken frame is caught rather than resynchronised.
class FrameReader {
public:
    enum class Status { frame, need_more, bad_magic, bad_total, bad_length_field };

    struct Result {
        Status status;
        std::span<const std::uint8_t> payload; // valid for status frame, until the next call
        std::uint16_t total = 0;
        std::uint16_t magic = 0;
        std::uint16_t length_field = 0;
    };

    explicit FrameReader(int version) : version_(version) {}

    // Looks at the unread part of `buffer` from `consumed`; on frame,
    // advances `consumed` past it.
    Result next(std::string_view buffer, std::size_t &consumed) const;

private:
    int version_;
};

const char *frame_status_name(FrameReader::Status s);

} // namespace testgw
