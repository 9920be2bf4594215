// NTLM version 1 handshake over HTTP, as proxies and web servers speak it.
#include "ntlm.h"

#include "login_pages.h"

#include "coding.h"
#include "io.h"
#include "log.h"
#include "proxy.h"
#include "shown_text.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

namespace hvc::ntlm {
namespace {

// Eight bytes with the trailing NUL: the explicit length keeps the NUL, which a view built from
// the literal alone would stop before, and both message writers and parse_challenge use all eight.
constexpr std::string_view signature{"NTLMSSP\0", 8};
constexpr int io_seconds = 10;
// Sizes the scratch buffer in drain; do_ntlm_auth's answer buffer is one byte shorter and is
// reused for both answers.
constexpr std::size_t answer_size = 2048;
// The body of the proxy's challenge answer is read and dropped to keep the
// connection in step, but only up to this much: a proxy that sends without
// end must not hold the login.
constexpr std::uint64_t max_dropped_body = 64 * 1024;

// -- crypto ------------------------------------------------------------------

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// Single DES is only in OpenSSL 3's legacy provider. Two-key triple DES with
// both halves equal computes E(K) D(K) E(K) = E(K), and it lives in the
// default provider, so DES needs no provider loaded.
class des_cipher {
public:
    // EVP_CIPHER_fetch may return null; get() then yields null, des() passes it on, and
    // des_encrypt_block returns false, which ends as an empty authenticate message.
    des_cipher() : cipher_(EVP_CIPHER_fetch(nullptr, "DES-EDE-ECB", nullptr)) {}
    ~des_cipher() { EVP_CIPHER_free(cipher_); }
    des_cipher(const des_cipher &) = delete;
    des_cipher &operator=(const des_cipher &) = delete;
    const EVP_CIPHER *get() const { return cipher_; }

private:
    EVP_CIPHER *cipher_;
};

// MD4 is only in the legacy provider. It is loaded into a library context
// of our own so that the process's default context, which the TLS
// connections use, stays as the system configured it.
class md4_digest {
public:
    md4_digest()
    {
        // Each step runs only when the one before succeeded, so any failure leaves md_ null and
        // nt_hash returns nullopt; the members start null, which the destructor relies on.
        ctx_ = OSSL_LIB_CTX_new();
        if (ctx_ != nullptr)
            legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
        if (legacy_ != nullptr)
            md_ = EVP_MD_fetch(ctx_, "MD4", nullptr);
    }
    ~md4_digest()
    {
        // The digest fetched from ctx_ is freed first, then the provider, then the context that
        // holds both; the frees accept the null a failed step leaves, and the unload is guarded.
        EVP_MD_free(md_);
        if (legacy_ != nullptr)
            OSSL_PROVIDER_unload(legacy_);
        OSSL_LIB_CTX_free(ctx_);
    }
    md4_digest(const md4_digest &) = delete;
    md4_digest &operator=(const md4_digest &) = delete;
    const EVP_MD *get() const { return md_; }

private:
    OSSL_LIB_CTX *ctx_ = nullptr;
    OSSL_PROVIDER *legacy_ = nullptr;
    EVP_MD *md_ = nullptr;
};

const EVP_CIPHER *des()
{
    // A function-local static: built on the first call, with initialisation the language makes
    // thread-safe, and kept until exit, so the fetch happens once per process.
    static const des_cipher cipher;
    return cipher.get();
}

const EVP_MD *md4()
{
    // Same once-per-process scheme as des(): a null digest stays null for the life of the process,
    // since the static is never built again.
    static const md4_digest digest;
    return digest.get();
}

bool des_encrypt_block(const ntlm_des_key &k, const std::uint8_t *in, std::uint8_t *out)
{
    const EVP_CIPHER *cipher = des();
    if (cipher == nullptr)
        return false;
    // K followed by K again, the 16-byte two-key form that makes DES-EDE equal to single DES;
    // cleansed once the block is done.
    std::uint8_t doubled[16];
    std::memcpy(doubled, k.key, 8);
    std::memcpy(doubled + 8, k.key, 8);
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // Padding off: one 8-byte block in gives exactly 8 bytes out from the update alone, so no
    // final call is needed and n must be 8.
    bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), cipher, doubled, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
              EVP_EncryptUpdate(ctx.get(), out, &n, in, 8) == 1 && n == 8;
    OPENSSL_cleanse(doubled, sizeof doubled);
    return ok;
}

// -- texts -------------------------------------------------------------------

std::string upper_ascii(std::string_view s)
{
    // Only a to z change; every other byte, including those above 127, is copied as it is, so
    // "corp-01" becomes "CORP-01".
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Latin-1 code points are the first 256 of Unicode, so widening each byte
// is the exact conversion to UTF-16LE.
std::string utf16le(std::string_view latin1)
{
    // "ab" becomes the four bytes a, 0, b, 0; the output is always twice the input's length.
    std::string out;
    out.reserve(latin1.size() * 2);
    for (char c : latin1) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}


// -- message writer ----------------------------------------------------------

class writer {
public:
    // Appends only and never patches a byte later, so every offset must be known before the field
    // that holds it is written.
    void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void bytes(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
    // Keeps the low 16 bits of v, low byte first: 0x12345 writes 0x45, 0x23 and drops the 1.
    void le16(std::uint32_t v)
    {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void le32(std::uint32_t v)
    {
        le16(v & 0xffff);
        le16(v >> 16);
    }
    // A security buffer: length, allocated length equal to it, offset.
    void field(std::size_t len, std::size_t offset)
    {
        // Lengths are cut to 16 bits and offsets to 32 without a check; authenticate_message
        // guards its total, and the negotiate sizes stay small since the workstation is capped at
        // 255 and the user text at 254.
        le16(static_cast<std::uint32_t>(len));
        le16(static_cast<std::uint32_t>(len));
        le32(static_cast<std::uint32_t>(offset));
    }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// The 16-byte hash is zero-padded to 21 bytes, three 7-byte DES keys: bytes 0-6, 7-13, and 14-15
// followed by five zeros, each encrypting the nonce into one third of the response.
std::optional<response24> response_from_hash(const hash16 &hash, const nonce &n)
{
    unsigned char keys[21] = {};
    std::copy(hash.begin(), hash.end(), keys);
    response24 out;
    bool ok = calc_resp(keys, n.data(), out.data()) == 0;
    OPENSSL_cleanse(keys, sizeof keys);
    if (!ok)
        return std::nullopt;
    return out;
}

} // namespace

// Splits at the first backslash: "corp\alice" gives domain CORP, user alice and domain_given;
// "alice" alone leaves the domain empty and domain_given false. A second backslash stays in the
// user.
identity make_identity(std::string_view user_text, std::string_view host_name)
{
    identity id;
    if (auto slash = user_text.find('\\'); slash != std::string_view::npos) {
        id.domain_given = true;
        id.domain = upper_ascii(user_text.substr(0, slash));
        id.user = std::string(user_text.substr(slash + 1));
    } else {
        id.user = std::string(user_text);
    }
    // find returns npos without a dot, and substr to npos keeps the whole name, so
    // "pc1.example.org" and "pc1" both give PC1.
    std::string_view host = host_name.substr(0, host_name.find('.'));
    id.workstation = upper_ascii(host.substr(0, 255));
    return id;
}

std::optional<std::string> local_workstation()
{
    // The zeroed array and the size one short of it keep a NUL at the end even if gethostname
    // truncates without terminating.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::nullopt;
    std::string_view host(name);
    return std::string(host.substr(0, host.find('.')));
}

// A 32-byte header (signature, type 1, flags, domain field, workstation field), then the
// workstation, then the domain: with h = 3 and d = 4 the workstation sits at 32, the domain at 35,
// and the message is 39 bytes.
std::vector<std::uint8_t> negotiate_message(const identity &id)
{
    const std::size_t h = id.workstation.size();
    const std::size_t d = id.domain.size();
    writer w;
    w.bytes(signature);
    w.le32(1);
    // The two values differ by 0x3000, which is flag_domain_supplied together with
    // flag_workstation_supplied.
    w.le32(id.domain_given ? 0xB283 : 0x8283);
    w.field(d, 32 + h);
    w.field(h, 32);
    w.bytes(id.workstation);
    w.bytes(id.domain);
    return w.take();
}

challenge_status parse_challenge(std::span<const std::uint8_t> msg, challenge &out)
{
    // The signature is tested before the length, so a short blob without it, an empty decode
    // included, reports bad_signature rather than too_short.
    if (msg.size() < signature.size() ||
        std::memcmp(msg.data(), signature.data(), signature.size()) != 0)
        return challenge_status::bad_signature;
    // The flags and the nonce sit at fixed offsets up to byte 32.
    if (msg.size() < challenge_min_size)
        return challenge_status::too_short;
    // Only the low half of the 32-bit flags at bytes 20-23 is kept; the nonce is bytes 24-31, both
    // inside the 32 bytes checked above.
    out.flags = static_cast<std::uint16_t>(msg[20] | (msg[21] << 8));
    std::copy_n(msg.begin() + 24, out.server_nonce.size(), out.server_nonce.begin());
    return challenge_status::ok;
}

std::optional<std::string_view> find_challenge_text(std::string_view head, int mode)
{
    std::string_view name =
        mode == NTLM_MODE_PROXY ? "Proxy-Authenticate: NTLM " : "WWW-Authenticate: NTLM ";
    // The first match wins; the name ends with a space, so a bare "NTLM" with no token does not
    // match. The value runs to the CRLF, or to the end of head when there is none.
    const size_t at = hvc::login_pages::find_nocase(head, name);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = head.substr(at + name.size());
    return rest.substr(0, rest.find("\r\n"));
}

std::optional<hash16> lm_hash(std::string_view password)
{
    static constexpr std::uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    unsigned char pw[14] = {};
    // Cut to 14 characters, uppercased and zero-padded in pw; bytes 0-6 and 7-13 each become a DES
    // key that encrypts the fixed 8-byte block, giving hash bytes 0-7 and 8-15. Each copy of the
    // password and both keys are cleansed.
    std::string upper = upper_ascii(password.substr(0, 14));
    std::memcpy(pw, upper.data(), upper.size());
    OPENSSL_cleanse(upper.data(), upper.size());
    ntlm_des_key k1, k2;
    setup_des_key(pw, &k1);
    setup_des_key(pw + 7, &k2);
    OPENSSL_cleanse(pw, sizeof pw);
    hash16 out;
    bool ok = des_encrypt_block(k1, magic, out.data()) && des_encrypt_block(k2, magic, out.data() + 8);
    OPENSSL_cleanse(&k1, sizeof k1);
    OPENSSL_cleanse(&k2, sizeof k2);
    if (!ok)
        return std::nullopt;
    return out;
}

std::optional<hash16> nt_hash(std::string_view password)
{
    const EVP_MD *md = md4();
    if (md == nullptr)
        return std::nullopt;
    // MD4 over the UTF-16LE password, with no 14-character cut as in the LM hash; the reported
    // length must be 16.
    std::string wide = utf16le(password);
    hash16 out;
    unsigned int len = 0;
    bool ok = EVP_Digest(wide.data(), wide.size(), out.data(), &len, md, nullptr) == 1 && len == 16;
    OPENSSL_cleanse(wide.data(), wide.size());
    if (!ok)
        return std::nullopt;
    return out;
}

std::optional<response24> lm_response(std::string_view password, const nonce &n)
{
    auto hash = lm_hash(password);
    if (!hash)
        return std::nullopt;
    return response_from_hash(*hash, n);
}

std::optional<response24> nt_response(std::string_view password, const nonce &n)
{
    auto hash = nt_hash(password);
    if (!hash)
        return std::nullopt;
    return response_from_hash(*hash, n);
}

std::uint32_t authenticate_flags(const identity &id, const challenge &c)
{
    // Unicode when the challenge offers it, else OEM; NTLM wins over the LM key flag. A challenge
    // with flags 0x0201 and no domain gives 0x8201.
    std::uint32_t flags = 0x8000 | ((c.flags & flag_unicode) ? flag_unicode : flag_oem);
    if (c.flags & flag_ntlm)
        flags |= flag_ntlm;
    else if (c.flags & flag_lm_key)
        flags |= flag_lm_key;
    if (id.domain_given)
        flags |= flag_domain_supplied | flag_workstation_supplied;
    return flags;
}

std::vector<std::uint8_t> authenticate_message(const identity &id, std::string_view password,
                                               const challenge &c)
{
    // Every text field follows the challenge's unicode flag, so user alice is 5 bytes in OEM and
    // 10 in UTF-16LE.
    const bool unicode = (c.flags & flag_unicode) != 0;
    const bool send_nt = (c.flags & flag_ntlm) != 0;
    auto text = [unicode](std::string_view s) { return unicode ? utf16le(s) : std::string(s); };
    const std::string domain = text(id.domain);
    const std::string user = text(id.user);
    const std::string host = text(id.workstation);

    // The LM response is always sent, the NT one only when the challenge sets flag_ntlm; a needed
    // response that cannot be computed yields an empty message.
    auto lm = lm_response(password, c.server_nonce);
    std::optional<response24> nt;
    if (send_nt)
        nt = nt_response(password, c.server_nonce);
    if (!lm || (send_nt && !nt))
        return {};

    const std::size_t d = domain.size(), u = user.size(), h = host.size();
    // The header is 64 bytes: signature 8, type 4, six 8-byte fields, flags 4. With d = 4, u = 5
    // and h = 3 the LM response sits at 76 and, with NT, the message ends at 124.
    const std::size_t lm_at = 64 + d + u + h;
    const std::size_t total = lm_at + 24 + (send_nt ? 24 : 0);
    // Every length and offset is a 16-bit field.
    if (total > 0xffff)
        return {};

    writer w;
    w.bytes(signature);
    w.le32(3);
    w.field(24, lm_at);
    if (send_nt)
        w.field(24, lm_at + 24);
    else
        w.field(0, 0);
    w.field(d, 64);
    w.field(u, 64 + d);
    w.field(h, 64 + d + u);
    // The sixth field is empty, its offset pointing at the message's end.
    w.field(0, total);
    w.le32(authenticate_flags(id, c));
    w.bytes(domain);
    w.bytes(user);
    w.bytes(host);
    w.bytes(*lm);
    if (send_nt)
        w.bytes(*nt);
    return w.take();
}

namespace {

std::string base64(std::span<const std::uint8_t> bytes)
{
    // Four characters per three bytes rounded up, plus one byte; the size kept is one less than
    // base64_encode returns, or empty when it returns zero or less. 40 bytes give a 57-byte
    // buffer.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = base64_encode(bytes.data(), out.data(), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return out;
}

std::vector<std::uint8_t> unbase64(const std::string &text)
{
    // Three bytes per four characters rounded up, plus three spare; a zero or negative count gives
    // an empty vector, which parse_challenge reports as bad_signature.
    std::vector<std::uint8_t> out(3 * ((text.size() + 3) / 4) + 3);
    int n = base64_decode(out.data(), text.c_str());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string ntlm_request(const char *request_line, const char *host, int mode,
                         std::string_view message, const char *user_agent)
{
    // Both messages go out on the same fd, so each asks for Keep-Alive; the request line gets its
    // CRLF here and the final blank line ends the head.
    std::string r;
    r.reserve(160 + message.size());
    r += request_line;
    r += "\r\nConnection: Keep-Alive\r\nHost: ";
    r += host;
    r += "\r\n";
    r += mode == NTLM_MODE_PROXY ? "Proxy-Authorization:" : "Authorization:";
    r += " NTLM ";
    r += message;
    r += "\r\nUser-Agent: ";
    r += user_agent;
    r += "\r\n\r\n";
    return r;
}

// The whole request goes out, also when the socket takes it in pieces.
bool send_request(int fd, std::string_view request)
{
    // Each write gets its own 10-second limit; zero or an error ends the send with false, whatever
    // part already went out.
    while (!request.empty()) {
        ssize_t n = write_timeout(fd, request.data(), request.size(), io_seconds);
        if (n <= 0)
            return false;
        request.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A decimal Content-Length value; nullopt when it holds no digits.
std::optional<std::uint64_t> content_length(std::string_view head)
{
    constexpr std::string_view name = "Content-Length: ";
    const size_t at = hvc::login_pages::find_nocase(head, name);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view value = head.substr(at + name.size());
    std::uint64_t n = 0;
    // from_chars stops at the first non-digit, so "120\r\n" gives 120; no leading digit, or a
    // value past 64 bits, gives nullopt.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    if (ec != std::errc())
        return std::nullopt;
    return n;
}

bool drain(int fd, std::uint64_t count)
{
    char scratch[answer_size];
    // Reads in pieces of at most 2048 bytes, each with its own 10-second limit; a close or
    // time-out before count reaches zero returns false.
    while (count > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
        ssize_t n = read_timeout(fd, scratch, want, io_seconds);
        if (n <= 0)
            return false;
        count -= static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace
} // namespace hvc::ntlm

extern "C" void setup_des_key(const unsigned char key_56[7], ntlm_des_key *ks)
{
    const unsigned char *k = key_56;
    unsigned char *key = ks->key;
    // The upper seven bits of key[i] are key bits 7i to 7i+6, so 56 bits fill 8 bytes; the lowest
    // bit of each byte is then replaced by parity below.
    key[0] = k[0];
    for (int i = 1; i < 7; ++i)
        key[i] = static_cast<unsigned char>((k[i - 1] << (8 - i)) | (k[i] >> i));
    key[7] = static_cast<unsigned char>(k[6] << 1);
    for (unsigned char &b : ks->key) {
        // Odd parity: the lowest bit makes the count of set bits odd.
        unsigned char high = b & 0xfe;
        // b = 0x80 has one set bit above the lowest, so it stays 0x80; 0xC0 has two and becomes
        // 0xC1.
        b = static_cast<unsigned char>(high | ((__builtin_popcount(high) & 1) ? 0 : 1));
    }
}

extern "C" int calc_resp(const unsigned char keys[21], const unsigned char nonce[8],
                         unsigned char results[24])
{
    // Each 7-byte slice becomes a key used once and cleansed; a DES failure returns -1 at once
    // with results only partly written.
    for (int i = 0; i < 3; ++i) {
        ntlm_des_key k;
        setup_des_key(keys + 7 * i, &k);
        bool ok = hvc::ntlm::des_encrypt_block(k, nonce, results + 8 * i);
        OPENSSL_cleanse(&k, sizeof k);
        if (!ok)
            return -1;
    }
    return 0;
}

extern "C" int do_ntlm_auth(int fd, const char *user, const char *password, const char *request_line,
                            const char *host, const char *user_agent, int mode)
{
    using namespace hvc::ntlm;
    namespace proxy = hvc::proxy;
    // A null user or password counts as empty.
    std::string_view user_text = user != nullptr ? user : "";
    std::string_view pass = password != nullptr ? password : "";

    // Refused before anything is sent, so the socket has seen no bytes.
    if (user_text.size() > max_user_text) {
        err_msg("NTLM user name too long (%zu characters)", user_text.size());
        return -1;
    }
    // Only the part before the first dot is kept; make_identity uppercases it and caps it at 255
    // characters.
    auto workstation = local_workstation();
    if (!workstation) {
        err_ret("gethostname");
        return -1;
    }
    const identity id = make_identity(user_text, *workstation);

    std::string request =
        ntlm_request(request_line, host, mode, base64(negotiate_message(id)), user_agent);
    err_msg("Sent to proxy : \n%s", proxy::masked_for_log(request).c_str());
    if (!send_request(fd, request))
        return -1;

    // One 2047-byte buffer serves both answers; used counts the bytes read and head_len the head
    // without its four-byte blank line, as the body count below assumes.
    std::string answer(answer_size - 1, '\0');
    std::size_t used = 0, head_len = 0;
    switch (proxy::read_head(fd, answer, used, head_len)) {
    case proxy::head_status::complete:
        break;
    case proxy::head_status::full:
        err_msg("No Headers end\n%s", hvc::shown_text(std::string_view(answer.data(), used)).c_str());
        return -1;
    case proxy::head_status::timeout:
    case proxy::head_status::closed:
        return -1;
    }
    std::string_view head(answer.data(), head_len);
    err_msg("Proxy Answer:\n%s\n", hvc::shown_text(head).c_str());

    auto found = find_challenge_text(head, mode);
    std::string challenge_text = found ? std::string(*found) : std::string();
    // The body is dropped even when no challenge was found, keeping the connection in step.
    // Content-Length 70000 with 100 bytes already read leaves 69900, over 64 KiB, so -2 comes
    // before any read; a body already arrived whole needs no drain.
    if (auto length = content_length(head)) {
        const std::size_t arrived = used - (head_len + 4);
        if (*length > arrived && *length - arrived > max_dropped_body) {
            err_msg("the proxy's challenge answer announces %llu bytes of body",
                    static_cast<unsigned long long>(*length));
            return -2;
        }
        if (*length > arrived && !drain(fd, *length - arrived)) {
            err_msg("Short read\n");
            return -1;
        }
    }
    if (!found) {
        err_msg("No valid NTLM challenge");
        return -1;
    }
    challenge chal;
    // The decoded bytes live in a temporary for the length of the parse; text that does not decode
    // ends as bad_signature.
    switch (parse_challenge(unbase64(challenge_text), chal)) {
    case challenge_status::ok:
        break;
    case challenge_status::bad_signature:
        err_msg("Bad NTLM challenge");
        return -1;
    case challenge_status::too_short:
        err_msg("Short NTLM challenge");
        return -1;
    }

    auto type3 = authenticate_message(id, pass, chal);
    // authenticate_message returns empty when a response cannot be computed or the total passes
    // 0xffff bytes; both end here.
    if (type3.empty()) {
        err_msg("NTLM responses cannot be computed (MD4 or DES unavailable)");
        return -1;
    }
    request = ntlm_request(request_line, host, mode, base64(type3), user_agent);
    err_msg("\nProxy <- %s", proxy::masked_for_log(request).c_str());
    if (!send_request(fd, request))
        return -1;

    switch (proxy::read_head(fd, answer, used, head_len)) {
    case proxy::head_status::complete:
        break;
    case proxy::head_status::full:
        // A head too long for the buffer is still judged: only its start, the status line, decides
        // the result.
        head_len = used;
        break;
    case proxy::head_status::timeout:
    case proxy::head_status::closed:
        return -1;
    }
    head = std::string_view(answer.data(), head_len);
    err_msg("Proxy -> %s\n", hvc::shown_text(head).c_str());
    // Only a 200 status under HTTP/1.0 or 1.1 succeeds; any other answer, a fresh challenge
    // included, gives -1 with the socket left to the caller.
    return head.starts_with("HTTP/1.0 200") || head.starts_with("HTTP/1.1 200") ? 0 : -1;
}
