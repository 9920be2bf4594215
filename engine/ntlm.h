// NTLM (version 1 responses) over an HTTP connection: the negotiate,
// challenge and authenticate messages, and the DES and MD4 pieces behind the
// LM and NT responses.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define NTLM_MODE_SERVER 0
#define NTLM_MODE_PROXY 1

// A DES key made from 56 key bits: 8 bytes with odd parity, ready for
// encryption. OpenSSL 3 has no public single-DES schedule outside its
// deprecated interface, so the prepared key itself is what gets kept.
typedef struct ntlm_des_key {
    unsigned char key[8];
} ntlm_des_key;

void setup_des_key(const unsigned char key_56[7], ntlm_des_key *ks);
// Encrypts the nonce with the keys from bytes 0-6, 7-13 and 14-20 of `keys`
// into results 0-7, 8-15 and 16-23. Returns 0, or -1 when DES is unavailable.
int calc_resp(const unsigned char keys[21], const unsigned char nonce[8], unsigned char results[24]);

// Runs the handshake on `fd` with `request_line` (e.g. "CONNECT host:port
// HTTP/1.0"). mode 1: proxy headers, 0: server headers. 0 when the final
// answer is a 200, -2 when the challenge answer's body is longer than
// 64 KiB, else -1; the socket stays the caller's either way.
int do_ntlm_auth(int fd, const char *user, const char *password, const char *request_line,
                 const char *host, const char *user_agent, int mode);

#ifdef __cplusplus
}

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::ntlm {

inline constexpr std::uint32_t flag_unicode = 0x0001;
inline constexpr std::uint32_t flag_oem = 0x0002;
inline constexpr std::uint32_t flag_lm_key = 0x0080;
inline constexpr std::uint32_t flag_ntlm = 0x0200;
inline constexpr std::uint32_t flag_domain_supplied = 0x1000;
inline constexpr std::uint32_t flag_workstation_supplied = 0x2000;

inline constexpr std::size_t challenge_min_size = 32;
inline constexpr std::size_t max_user_text = 254;

using nonce = std::array<std::uint8_t, 8>;
using hash16 = std::array<std::uint8_t, 16>;
using response24 = std::array<std::uint8_t, 24>;

// Who authenticates: the user text split at its first backslash, the
// workstation taken from the host name up to its first ".".
struct identity {
    std::string domain;      // upper case; empty when no backslash was given
    std::string user;        // as typed
    std::string workstation; // upper case
    bool domain_given = false;
};

identity make_identity(std::string_view user_text, std::string_view host_name);
// The local host name cut at its first "."; nullopt when it cannot be read.
std::optional<std::string> local_workstation();

std::vector<std::uint8_t> negotiate_message(const identity &id);

struct challenge {
    std::uint16_t flags = 0; // low 16 bits of the challenge's flags
    nonce server_nonce{};
};

enum class challenge_status { ok, too_short, bad_signature };
challenge_status parse_challenge(std::span<const std::uint8_t> msg, challenge &out);

// The text after the mode's "...-Authenticate: NTLM " header up to the end of
// its line; nullopt when the head carries no such header.
std::optional<std::string_view> find_challenge_text(std::string_view head, int mode);

std::optional<hash16> lm_hash(std::string_view password);
std::optional<hash16> nt_hash(std::string_view password);
std::optional<response24> lm_response(std::string_view password, const nonce &n);
std::optional<response24> nt_response(std::string_view password, const nonce &n);

std::uint32_t authenticate_flags(const identity &id, const challenge &c);
// Empty when the responses cannot be computed.
std::vector<std::uint8_t> authenticate_message(const identity &id, std::string_view password,
                                               const challenge &c);

} // namespace hvc::ntlm
#endif
