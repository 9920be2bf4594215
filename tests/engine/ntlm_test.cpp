// NTLM: published known answers for the hashes and responses, the DES key
// expansion against a bit-level reference, and the negotiate and
// authenticate layouts read back by a parser of our own.

#include "ntlm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace hvc::ntlm;
using bytes = std::vector<std::uint8_t>;

// Writes each byte as two lowercase hex digits, high nibble first, so the byte 0x4f gives "4f"; an
// empty span gives an empty string.
std::string hex(std::span<const std::uint8_t> b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Reads two hex digits for nonce byte i, starting at position 2*i of the text; a text shorter than
// twice the nonce's size makes substr or stoi throw.
nonce nonce_from_hex(std::string_view h)
{
    nonce n{};
    for (std::size_t i = 0; i < n.size(); ++i)
        n[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
    return n;
}

// Shared server nonce for the known answers and the authenticate messages; the expected response
// strings below hold only for this nonce together with the password "Password".
const nonce doc_nonce = nonce_from_hex("0123456789abcdef");

// -- a structural reader of NTLM messages, independent of the writer --------

std::uint32_t le16(const bytes &m, std::size_t at) { return m.at(at) | (m.at(at + 1) << 8); }
// Built from two le16 reads, so the bytes at at..at+3 combine low byte first; m.at throws
// std::out_of_range rather than reading past the end of a short message.
std::uint32_t le32(const bytes &m, std::size_t at) { return le16(m, at) | (le16(m, at + 2) << 16); }

// The eight-byte descriptor as field_at reads it: a 16-bit length, a 16-bit allocated size and a
// 32-bit offset from the message start.
struct field {
    std::uint32_t len, alloc, offset;
};

field field_at(const bytes &m, std::size_t at) { return {le16(m, at), le16(m, at + 2), le32(m, at + 4)}; }

// Checks that len equals alloc and that the range fits the message, then copies those bytes; on an
// overrun it records a failure and returns empty, so the caller's comparison fails too.
bytes payload(const bytes &m, const field &f)
{
    EXPECT_EQ(f.len, f.alloc);
    EXPECT_LE(f.offset + f.len, m.size());
    if (f.offset + f.len > m.size())
        return {};
    return bytes(m.begin() + f.offset, m.begin() + f.offset + f.len);
}

// One byte per character, with no terminator, as the OEM fields carry their text.
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// Follows each byte with a zero byte, so "ab" becomes 'a',0,'b',0; reading the characters as
// unsigned makes a Latin-1 byte such as 0xe9 give 0xe9,0.
bytes wide(std::string_view s)
{
    bytes out;
    for (unsigned char c : s) {
        out.push_back(c);
        out.push_back(0);
    }
    return out;
}

// Writes a 40-byte type-2 message by hand: the 8-byte signature with its NUL, type 2 at byte 8,
// the low 16 flag bits at 20–21 and the nonce at 24–31, all else zero.
bytes challenge_message(std::uint32_t flags, const nonce &n)
{
    bytes m(40, 0);
    std::memcpy(m.data(), "NTLMSSP", 8);
    m[8] = 2;
    m[20] = static_cast<std::uint8_t>(flags);
    m[21] = static_cast<std::uint8_t>(flags >> 8);
    // ReadsFlagsAndNonceAtFixedOffsets expects exactly the 16 bits written at 20–21, so a parser
    // that kept this byte would fail there.
    m[22] = 0xff; // upper flag bits are not ours to read
    std::copy(n.begin(), n.end(), m.begin() + 24);
    return m;
}

// -- known answers ------------------------------------------------------------

TEST(NtlmKnownAnswers, DocumentationExampleResponses)
{
    auto nt = nt_response("Password", doc_nonce);
    auto lm = lm_response("Password", doc_nonce);
    ASSERT_TRUE(nt) << "MD4 unavailable: is OpenSSL's legacy provider installed?";
    ASSERT_TRUE(lm);
    EXPECT_EQ(hex(*nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(hex(*lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(NtlmKnownAnswers, Hashes)
{
    // Each case pairs a password with its expected LM and NT hash; the empty password covers the
    // zero-length input of both.
    struct {
        const char *password, *lm, *nt;
    } cases[] = {
        {"Password", "e50ad92fe673450930a80f8c0a5b027b", "a46ecfd7d3e5be03630ec990b6f5164d"},
        {"", "aad3b435b51404eeaad3b435b51404ee", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        auto lm = lm_hash(c.password);
        auto nt = nt_hash(c.password);
        ASSERT_TRUE(lm && nt);
        EXPECT_EQ(hex(*lm), c.lm);
        EXPECT_EQ(hex(*nt), c.nt);
    }
}

TEST(NtlmKnownAnswers, LmIgnoresCaseAndCharactersPastFourteenNtDoesNot)
{
    auto lm = [](const char *p) { return hex(*lm_response(p, doc_nonce)); };
    auto nt = [](const char *p) { return hex(*nt_response(p, doc_nonce)); };
    EXPECT_EQ(lm("password"), lm("PASSWORD"));
    EXPECT_NE(nt("password"), nt("PASSWORD"));
    // The two passwords agree in their first fourteen characters, so LM, which uses no more than
    // that, gives equal responses, while NT hashes the whole text.
    EXPECT_EQ(lm("ABCDEFGHIJKLMNop"), lm("ABCDEFGHIJKLMNxyz"));
    EXPECT_NE(nt("ABCDEFGHIJKLMNop"), nt("ABCDEFGHIJKLMNxyz"));
    EXPECT_NE(lm("ABCDEFGHIJKLMop"), lm("ABCDEFGHIJKLMxp")); // the 14th character counts
}

// The 56 key bits split into eight groups of seven, each shifted up by one,
// with the low bit chosen for odd parity.
TEST(NtlmDesKey, MatchesBitLevelExpansionWithOddParity)
{
    const unsigned char inputs[][7] = {
        {0, 0, 0, 0, 0, 0, 0},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd},
        {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02},
    };
    for (const auto &in : inputs) {
        // Packs the seven bytes big-endian into 56 bits, so the first input byte holds the top
        // eight bits.
        std::uint64_t bits = 0;
        for (unsigned char b : in)
            bits = (bits << 8) | b;
        ntlm_des_key k;
        setup_des_key(in, &k);
        for (int i = 0; i < 8; ++i) {
            // Group i is bits 55-7i down to 49-7i; for input 0x80,0x40,… group 0 is 0x40, shifted
            // to 0x80, whose single set bit already gives odd parity, so key[0] is 0x80.
            unsigned group = static_cast<unsigned>((bits >> (49 - 7 * i)) & 0x7f);
            // Masking with 0xfe drops the parity bit, so only the seven key bits are compared; for
            // the all-zero input each key byte must then be 0x01.
            EXPECT_EQ(k.key[i] & 0xfe, group << 1) << "byte " << i;
            EXPECT_EQ(__builtin_popcount(k.key[i]) % 2, 1) << "byte " << i;
        }
    }
}

TEST(NtlmDesKey, CalcRespUsesThreeSevenByteKeys)
{
    // Only the first key's seven bytes change: only the first block changes.
    unsigned char a[21] = {}, b[21] = {};
    // Byte 3 lies inside the first seven-byte key (bytes 0–6), so only the first 8-byte output
    // block may differ.
    b[3] = 0x5a;
    unsigned char ra[24], rb[24];
    // calc_resp returns 0 on success and writes three 8-byte blocks, one for each seven-byte slice
    // of the 21 key bytes, all over the same nonce.
    ASSERT_EQ(calc_resp(a, doc_nonce.data(), ra), 0);
    ASSERT_EQ(calc_resp(b, doc_nonce.data(), rb), 0);
    EXPECT_NE(std::memcmp(ra, rb, 8), 0);
    EXPECT_EQ(std::memcmp(ra + 8, rb + 8, 16), 0);
    // All-zero keys give three equal blocks.
    EXPECT_EQ(std::memcmp(ra, ra + 8, 8), 0);
    EXPECT_EQ(std::memcmp(ra, ra + 16, 8), 0);
}

// -- identity -----------------------------------------------------------------

TEST(NtlmIdentity, SplitsAtFirstBackslashAndUppersDomainAndHost)
{
    // Only the first backslash splits, so "alice\\x" keeps its backslash; the workstation is the
    // host name up to its first dot, in upper case.
    auto id = make_identity("corp\\alice\\x", "myhost.example.com");
    EXPECT_TRUE(id.domain_given);
    EXPECT_EQ(id.domain, "CORP");
    EXPECT_EQ(id.user, "alice\\x");
    EXPECT_EQ(id.workstation, "MYHOST");

    auto plain = make_identity("Alice", "ws1");
    EXPECT_FALSE(plain.domain_given);
    EXPECT_EQ(plain.domain, "");
    EXPECT_EQ(plain.user, "Alice");
    EXPECT_EQ(plain.workstation, "WS1");
}

// -- negotiate ----------------------------------------------------------------

TEST(NtlmNegotiate, Layout)
{
    struct {
        const char *user;
        std::uint32_t flags;
        const char *domain;
    } cases[] = {
        {"CORP\\alice", 0xB283, "CORP"},
        {"alice", 0x8283, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.user);
        bytes m = negotiate_message(make_identity(c.user, "ws7.lan"));
        // h is the length of "WS7", the workstation taken from "ws7.lan"; d is the domain's
        // length, zero when none is given.
        const std::size_t h = 3, d = std::strlen(c.domain);
        // The 32-byte header is followed by the workstation and then the domain, so for
        // "CORP\\alice" the size is 32+3+4 = 39.
        ASSERT_EQ(m.size(), 32 + h + d);
        EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP\0", 8), 0);
        EXPECT_EQ(le32(m, 8), 1u);
        // The two expected flag words differ only by 0x3000, which the identity with a domain
        // adds.
        EXPECT_EQ(le32(m, 12), c.flags);
        field dom = field_at(m, 16), ws = field_at(m, 24);
        EXPECT_EQ(dom.len, d);
        EXPECT_EQ(dom.offset, 32 + h);
        EXPECT_EQ(ws.len, h);
        EXPECT_EQ(ws.offset, 32u);
        EXPECT_EQ(payload(m, ws), text("WS7"));
        EXPECT_EQ(payload(m, dom), text(c.domain));
    }
}

// -- challenge ----------------------------------------------------------------

TEST(NtlmChallenge, ReadsFlagsAndNonceAtFixedOffsets)
{
    challenge c;
    ASSERT_EQ(parse_challenge(challenge_message(0x8201, doc_nonce), c), challenge_status::ok);
    EXPECT_EQ(c.flags, 0x8201);
    EXPECT_EQ(c.server_nonce, doc_nonce);
}

TEST(NtlmChallenge, RefusesShortOrUnsignedMessages)
{
    bytes good = challenge_message(0x0201, doc_nonce);
    challenge c;
    // The nonce ends at byte 32 (24+8), so 31 bytes are too short and 32 bytes are enough.
    EXPECT_EQ(parse_challenge(bytes(good.begin(), good.begin() + 31), c), challenge_status::too_short);
    EXPECT_EQ(parse_challenge(bytes(good.begin(), good.begin() + 32), c), challenge_status::ok);
    // A five-byte or empty message fails on its signature rather than on its length, so the
    // signature is checked first.
    EXPECT_EQ(parse_challenge(bytes(good.begin(), good.begin() + 5), c), challenge_status::bad_signature);
    EXPECT_EQ(parse_challenge(bytes{}, c), challenge_status::bad_signature);
    bytes wrong = good;
    // Byte 7 is the signature's terminating NUL, which is compared as well.
    wrong[7] = 'X';
    EXPECT_EQ(parse_challenge(wrong, c), challenge_status::bad_signature);
}

TEST(NtlmChallenge, HeaderFoundAnywhereAndAsLastLine)
{
    // Lower-case header name and scheme must still match, and the token is found on a last line
    // that has no CRLF after it.
    std::string_view head = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                            "Server: x\r\n"
                            "proxy-authenticate: ntlm TlRMTVNTUAACAAAA";
    auto t = find_challenge_text(head, NTLM_MODE_PROXY);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "TlRMTVNTUAACAAAA");
    // The mode chooses which header is searched, so a proxy challenge is not seen in server mode.
    EXPECT_FALSE(find_challenge_text(head, NTLM_MODE_SERVER));

    std::string_view server = "HTTP/1.1 401 x\r\nWWW-Authenticate: NTLM abc\r\nX: y";
    auto s = find_challenge_text(server, NTLM_MODE_SERVER);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "abc");
    // The bare scheme, as in the first 407, is not a challenge.
    EXPECT_FALSE(find_challenge_text("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nX: y", 1));
}

// -- authenticate -------------------------------------------------------------

struct parsed_authenticate {
    field lm, nt, domain, user, host, session;
    std::uint32_t flags;
};

// Reads the type-3 header: type 3 at byte 8, descriptors at 12, 20, 28, 36, 44 and 52 in the order
// of parsed_authenticate, flags at 60, with payload from byte 64 on.
parsed_authenticate read_authenticate(const bytes &m)
{
    EXPECT_GE(m.size(), 64u);
    EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(le32(m, 8), 3u);
    return {field_at(m, 12), field_at(m, 20), field_at(m, 28), field_at(m, 36),
            field_at(m, 44), field_at(m, 52), le32(m, 60)};
}

TEST(NtlmAuthenticate, UnicodeWithNtResponseAndDomain)
{
    challenge c{0x0201, doc_nonce};
    auto id = make_identity("CORP\\alice", "ws7");
    bytes m = authenticate_message(id, "Password", c);
    ASSERT_FALSE(m.empty());
    auto a = read_authenticate(m);

    EXPECT_EQ(a.flags, 0x8001u | 0x0200u | 0x3000u);
    EXPECT_EQ(payload(m, a.domain), wide("CORP"));
    EXPECT_EQ(payload(m, a.user), wide("alice"));
    EXPECT_EQ(payload(m, a.host), wide("WS7"));
    // Fields follow each other from byte 64 in the order domain, user, host.
    EXPECT_EQ(a.domain.offset, 64u);
    EXPECT_EQ(a.user.offset, 64 + a.domain.len);
    EXPECT_EQ(a.host.offset, a.user.offset + a.user.len);
    // With wide text, domain "CORP" spans 64–71, user "alice" 72–81 and host "WS7" 82–87, so LM
    // sits at 88, NT at 112, and the message ends at 136.
    EXPECT_EQ(a.lm.offset, a.host.offset + a.host.len);
    EXPECT_EQ(a.lm.len, 24u);
    EXPECT_EQ(a.nt.offset, a.lm.offset + 24);
    EXPECT_EQ(a.nt.len, 24u);
    EXPECT_EQ(a.session.len, 0u);
    EXPECT_EQ(a.session.offset, m.size());
    EXPECT_EQ(m.size(), a.nt.offset + 24);
    // The writer's responses equal those of nt_response and lm_response for the same password and
    // nonce.
    EXPECT_EQ(hex(payload(m, a.nt)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(hex(payload(m, a.lm)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(NtlmAuthenticate, OemWithoutNtResponse)
{
    challenge c{0x0082, doc_nonce};
    auto id = make_identity("alice", "ws7");
    bytes m = authenticate_message(id, "Password", c);
    ASSERT_FALSE(m.empty());
    auto a = read_authenticate(m);

    EXPECT_EQ(a.flags, 0x8002u | 0x0080u);
    EXPECT_EQ(a.domain.len, 0u);
    EXPECT_EQ(payload(m, a.user), text("alice"));
    EXPECT_EQ(payload(m, a.host), text("WS7"));
    EXPECT_EQ(a.nt.len, 0u);
    EXPECT_EQ(a.nt.alloc, 0u);
    // An omitted NT response has a zero offset, while the empty session key points at the message
    // end.
    EXPECT_EQ(a.nt.offset, 0u);
    const std::size_t d = 0, u = 5, w = 3;
    // 64 + 0 + 5 + 3 + 24 = 96: OEM text takes one byte per character and only the LM response
    // follows it.
    EXPECT_EQ(a.session.offset, 64 + d + u + w + 24);
    EXPECT_EQ(m.size(), 64 + d + u + w + 24);
    EXPECT_EQ(hex(payload(m, a.lm)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(NtlmAuthenticate, FlagsFollowTheChallenge)
{
    auto plain = make_identity("alice", "h");
    auto dom = make_identity("D\\alice", "h");
    struct {
        std::uint16_t challenge_flags;
        // References to plain and dom, which outlive the loop.
        const identity &id;
        std::uint32_t expect;
    } cases[] = {
        {0x0000, plain, 0x8002},
        {0x0001, plain, 0x8001},
        {0x0280, plain, 0x8202}, // NTLM wins over the LM key
        {0x0080, dom, 0xB082},
        {0x0201, dom, 0xB201},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.challenge_flags);
        // authenticate_flags derives the flags from the identity and the challenge alone, without
        // building a message.
        EXPECT_EQ(authenticate_flags(c.id, challenge{c.challenge_flags, doc_nonce}), c.expect);
    }
}

TEST(NtlmAuthenticate, Latin1TextsWidenToUtf16)
{
    challenge c{0x0201, doc_nonce};
    // "\xe9" is one Latin-1 byte, so the wide user field holds 0xe9,0 rather than a UTF-8 pair.
    auto id = make_identity("\xe9tienne", "h");
    bytes m = authenticate_message(id, "pass", c);
    ASSERT_FALSE(m.empty());
    auto a = read_authenticate(m);
    EXPECT_EQ(payload(m, a.user), (bytes{0xe9, 0, 't', 0, 'i', 0, 'e', 0, 'n', 0, 'n', 0, 'e', 0}));
}

TEST(NtlmKnownAnswers, NtHashOfLatin1PasswordHashesItsUtf16Form)
{
    // MD4 of 70 00 e4 00 73 00 73 00, computed with the openssl tool.
    auto nt = nt_hash("p\xe4ss");
    ASSERT_TRUE(nt);
    EXPECT_EQ(hex(*nt), "411b68984d6b19bbb302455798320a06");
}

} // namespace
