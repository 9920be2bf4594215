// The request layer over OpenSSL. Responses are framed by the library's HTTP
// reader; a response without a length runs to the end of the stream, as it
// does for the system's stream.
#include "platform/cfnetwork/cfnetwork.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "platform/fs/macos_root.h"
#include "platform/plist/proplist.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/http_parse_utils.h"

namespace hvc::cfnet {

namespace {

// Responses larger than this are cut; the login pages are far smaller.
constexpr std::size_t response_limit = 16u << 20;

// These deleters let unique_ptr free the context and the connection with OpenSSL's own functions
// when a stream is reset or destroyed.
struct ssl_ctx_deleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_deleter {
    void operator()(SSL *s) const { SSL_free(s); }
};

struct url_parts {
    std::string host, port, path;
};

std::optional<url_parts> split_url(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (url.substr(0, scheme.size()) != scheme)
        return std::nullopt;
    url.remove_prefix(scheme.size());
    std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url_parts out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        out.host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() == ':')
            port = rest.substr(1);
    } else {
        // Without brackets, the last colon splits host from port: "example.com:444" gives
        // "example.com" and "444". With no colon, the whole authority is the host.
        std::size_t colon = authority.rfind(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    out.port = port.empty() ? "443" : std::string(port);
    if (out.host.empty() || out.host.find_first_of("\r\n ") != std::string::npos)
        return std::nullopt;
    return out;
}

// Maps a pinned level to OpenSSL's version constant. negotiated gives 0, which make_context takes
// as no pin.
int version_number(security_level level)
{
    switch (level) {
    case security_level::ssl3: return SSL3_VERSION;
    case security_level::tls1: return TLS1_VERSION;
    case security_level::tls1_1: return TLS1_1_VERSION;
    case security_level::tls1_2: return TLS1_2_VERSION;
    case security_level::tls1_3: return TLS1_3_VERSION;
    default: return 0;
    }
}

// True for a numeric IPv4 or IPv6 address. This decides both whether a name goes into SNI and how
// the certificate is matched.
bool is_ip_literal(const std::string &host)
{
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Takes the proxy's answer to a CONNECT without reading past its blank line,
// so that the TLS handshake that follows finds its first byte.
bool read_connect_answer(int fd, int seconds)
{
    std::string head;
    char buf[4096];
    // Reading goes on until the blank line is found or until the head holds 16384 bytes or more.
    while (head.size() < 16384) {
        pollfd p{fd, POLLIN, 0};
        // Each wait uses the stream's time-out in milliseconds, or waits without limit when there
        // is none. A time-out or a poll error ends the tunnel attempt.
        if (poll(&p, 1, seconds > 0 ? seconds * 1000 : -1) <= 0)
            return false;
        // Peeking first leaves bytes past the blank line in the socket for the TLS handshake. Only
        // the counted prefix is consumed afterwards.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n <= 0)
            return false;
        std::string_view seen(buf, static_cast<std::size_t>(n));
        std::size_t joined = head.size();
        // The last three bytes already taken are put in front, so a blank line split across two
        // reads is still found.
        std::string probe = head.substr(head.size() >= 3 ? head.size() - 3 : 0).append(seen);
        std::size_t end = probe.find("\r\n\r\n");
        std::size_t take = static_cast<std::size_t>(n);
        if (end != std::string::npos)
            take = end + 4 - std::min<std::size_t>(joined, 3);
        n = recv(fd, buf, take, 0);
        if (n <= 0)
            return false;
        head.append(buf, static_cast<std::size_t>(n));
        if (end != std::string::npos)
            break;
    }
    // Success needs a status line like "HTTP/1.1 200 ...", with "200" at offset 9. Any other code,
    // including another 2xx, refuses the tunnel.
    return head.rfind("HTTP/1.", 0) == 0 && head.size() > 12 && head.compare(9, 3, "200") == 0;
}

} // namespace

// Holds all of one stream's state. status moves from not_open through opening and open to reading
// and at_end, or ends in error or closed.
struct read_stream::impl {
    http_request request;
    tls_settings tls;
    std::string proxy_host;
    int proxy_port = 0;
    int timeout = 0;
    stream_status status = stream_status::not_open;
    stream_error error;
    std::string description;
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx;
    std::unique_ptr<SSL, ssl_deleter> ssl;
    int fd = -1;
    connection_list *list = nullptr; // where fd is listed, if anywhere
    // Each certificate here holds one reference, taken by handshake and released by close.
    std::vector<X509 *> peer;
    std::optional<response_header> header;
    std::string body;
    // The offset in body of the next byte that read returns.
    std::size_t body_read = 0;

    // Records a failure. The status becomes error, so later reads return -1.
    void fail(stream_error::domain kind, int code, std::string text)
    {
        status = stream_status::error;
        error = {kind, code};
        description = std::move(text);
    }

    ~impl() { close(); }

    // The destructor and read_stream::close both use this teardown, and it can run more than once.
    // The descriptor leaves the thread's list before it is closed, so shut_down_all never touches
    // a number that another open has reused.
    void close()
    {
        if (ssl) {
            SSL_shutdown(ssl.get());
            ssl.reset();
        }
        if (fd >= 0) {
            if (list)
                list->remove(fd);
            ::close(fd);
        }
        fd = -1;
        list = nullptr;
        for (X509 *c : peer)
            X509_free(c);
        peer.clear();
    }

    bool make_context()
    {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx)
            return false;
        if (int v = version_number(tls.level)) {
            // A pinned version below what the library allows by default
            // needs the lowest security level to be offered at all.
            if (v < TLS1_2_VERSION)
                SSL_CTX_set_security_level(ctx.get(), 0);
            // Setting min and max to the same value pins exactly one version.
            SSL_CTX_set_min_proto_version(ctx.get(), v);
            SSL_CTX_set_max_proto_version(ctx.get(), v);
        }
        // With validation, the default trust store is loaded and a failed chain check fails the
        // handshake. Without it, any certificate is accepted.
        if (tls.validate_chain) {
            SSL_CTX_set_default_verify_paths(ctx.get());
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        }
        // Only the first identity that carries both a certificate and a key is used. Identities
        // missing either are skipped.
        for (const client_identity &id : tls.certificates) {
            if (!id.certificate || !id.key)
                continue;
            if (SSL_CTX_use_certificate(ctx.get(), id.certificate) != 1 ||
                SSL_CTX_use_PrivateKey(ctx.get(), id.key) != 1)
                return false;
            for (X509 *extra : id.chain) {
                // The extra-chain call takes over the reference it is given, so one is added first
                // and the caller keeps its own. On failure that added reference is dropped again.
                X509_up_ref(extra);
                if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
                    X509_free(extra);
                    return false;
                }
            }
            break; // the first identity is the one presented
        }
        return true;
    }

    bool connect_tcp(const url_parts &url)
    {
        const bool via_proxy = !proxy_host.empty();
        const std::string host = via_proxy ? proxy_host : url.host;
        const std::string port = via_proxy ? std::to_string(proxy_port) : url.port;
        // With a proxy set, the TCP connection goes to the proxy, and the origin is reached
        // through a CONNECT tunnel.
        fd = tcp_connect_timeo(host.c_str(), port.c_str(), timeout > 0 ? timeout : -1);
        if (fd < 0) {
            // When errno is 0, the failure is reported as ECONNREFUSED, so the error always
            // carries a nonzero code.
            fail(stream_error::domain::posix, errno ? errno : ECONNREFUSED, strerror(errno ? errno : ECONNREFUSED));
            return false;
        }
        // The descriptor is listed on the thread's connection_list, if one is in scope, so another
        // thread can interrupt the handshake or a read. close takes it off again.
        if ((list = connection_list::current()) != nullptr)
            list->add(fd);
        if (!via_proxy)
            return true;
        // An IPv6 host gets its brackets back, as in "[::1]:443", both for the CONNECT target and
        // for its Host field.
        const std::string authority =
            (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
        const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
        if (send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size()) ||
            !read_connect_answer(fd, timeout)) {
            fail(stream_error::domain::os_status, err_proxy_refused, "the proxy refused the connection");
            return false;
        }
        return true;
    }

    bool handshake(const url_parts &url)
    {
        // Socket time-outs bound each blocking send and receive inside SSL_connect, which has no
        // deadline of its own.
        if (timeout > 0) {
            timeval tv{timeout, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1)
            return false;
        // nullopt falls back to the URL's host. An explicit empty name turns the name check off.
        const std::string name = tls.peer_name.value_or(url.host);
        // The peer name is the server's name also where the URL holds the
        // address it resolved to; names are announced, addresses are not.
        const std::string &announced = name.empty() ? url.host : name;
        if (!is_ip_literal(announced))
            SSL_set_tlsext_host_name(ssl.get(), announced.c_str());
        // During SSL_connect the certificate must match the name, as an IP address or as a host
        // name.
        if (tls.validate_chain && !name.empty()) {
            if (is_ip_literal(name))
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
            else
                SSL_set1_host(ssl.get(), name.c_str());
        }
        // The error queue is cleared so that the error read after a failed handshake belongs to
        // this handshake and not to an earlier call on the thread.
        ERR_clear_error();
        if (SSL_connect(ssl.get()) != 1) {
            unsigned long e = ERR_peek_last_error();
            char text[256] = "handshake failed";
            if (e)
                ERR_error_string_n(e, text, sizeof text);
            // A protocol-version refusal by either side gets its own code, apart from other
            // handshake failures.
            const bool version = ERR_GET_REASON(e) == SSL_R_UNSUPPORTED_PROTOCOL ||
                                 ERR_GET_REASON(e) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION;
            fail(stream_error::domain::os_status, version ? err_ssl_peer_protocol_version : err_ssl_protocol, text);
            return false;
        }
        // Each certificate in the chain gets its own reference, so the vector stays valid
        // independently of the SSL object's stack until close.
        if (STACK_OF(X509) *chain = SSL_get_peer_cert_chain(ssl.get())) {
            for (int i = 0; i < sk_X509_num(chain); ++i) {
                X509 *c = sk_X509_value(chain, i);
                X509_up_ref(c);
                peer.push_back(c);
            }
        }
        return true;
    }

    bool send_and_read_header(const url_parts &url)
    {
        std::string text = request.method + " " + url.path + " HTTP/1.1\r\nHost: " +
                           (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                           (url.port == "443" ? "" : ":" + url.port) + "\r\n";
        for (const auto &[name, value] : request.headers)
            text.append(name).append(": ").append(value).append("\r\n");
        // A POST always carries Content-Length, 0 for an empty body. Other methods carry it only
        // when they have a body.
        if (!request.body.empty() || request.method == "POST")
            text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
        text.append("\r\n").append(request.body);
        ERR_clear_error();
        // The whole request goes out in one SSL_write. A short or failed write is reported as
        // EPIPE.
        if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
            fail(stream_error::domain::posix, EPIPE, "the request could not be sent");
            return false;
        }
        hvc::mac_http::tls_source source(ssl.get(), timeout);
        // The whole response is read, up to response_limit, before the first read returns. A
        // response without a length is read until the server closes.
        auto r = hvc::mac_http::read_response(source, response_limit, hvc::mac_http::no_length_body::until_close);
        // A head_size of 0 means no complete header arrived, either because of the time-out or
        // because the connection closed early.
        if (r.head_size == 0) {
            if (r.timed_out)
                fail(stream_error::domain::os_status, err_timed_out, "The request timed out.");
            else
                fail(stream_error::domain::posix, ECONNRESET, "the connection closed before a response");
            return false;
        }
        // Dropping the last four bytes removes the terminating blank line, leaving the status line
        // and the fields separated by CRLF.
        std::string_view head(r.text.data(), r.head_size - 4);
        response_header h;
        std::size_t eol = head.find("\r\n");
        h.status_line = head.substr(0, eol);
        while (eol != std::string_view::npos) {
            head.remove_prefix(eol + 2);
            eol = head.find("\r\n");
            std::string_view line = head.substr(0, eol);
            std::size_t colon = line.find(':');
            // Lines without a colon are skipped. Leading spaces and tabs are stripped from a
            // value, while trailing ones are kept.
            if (colon == std::string_view::npos)
                continue;
            std::string_view value = line.substr(colon + 1);
            value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
            h.fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        header = std::move(h);
        // Everything after the head is the body, which later reads serve from memory.
        body = r.text.substr(r.head_size);
        return true;
    }
};

read_stream::read_stream(http_request request) : impl_(std::make_unique<impl>())
{
    impl_->request = std::move(request);
}

read_stream::~read_stream() = default;

void read_stream::set_tls(tls_settings settings)
{
    impl_->tls = std::move(settings);
}

void read_stream::set_https_proxy(std::string host, int port)
{
    impl_->proxy_host = std::move(host);
    impl_->proxy_port = port;
}

void read_stream::set_read_timeout(double seconds)
{
    // Fractions are truncated, but a positive time-out is at least one second: 0.5 gives 1 and 2.7
    // gives 2. Zero or negative means no limit.
    impl_->timeout = seconds > 0 ? std::max(1, static_cast<int>(seconds)) : 0;
}

bool read_stream::open()
{
    impl &s = *impl_;
    // A stream opens only once. Any later call returns false without changing the status.
    if (s.status != stream_status::not_open)
        return false;
    s.status = stream_status::opening;
    auto url = split_url(s.request.url);
    if (!url) {
        s.fail(stream_error::domain::os_status, err_bad_url, "bad URL");
        return false;
    }
    if (!s.make_context()) {
        s.fail(stream_error::domain::os_status, err_ssl_protocol, "TLS settings refused");
        return false;
    }
    // connect_tcp and handshake record their own error before they return false.
    if (!s.connect_tcp(*url) || !s.handshake(*url))
        return false;
    s.status = stream_status::open;
    return true;
}

stream_status read_stream::status() const
{
    return impl_->status;
}

stream_error read_stream::error() const
{
    return impl_->error;
}

std::string read_stream::error_description() const
{
    return impl_->description;
}

long read_stream::read(char *buf, long size)
{
    impl &s = *impl_;
    // The first read sends the request. split_url already succeeded in open, so its result can be
    // dereferenced here.
    if (s.status == stream_status::open) {
        s.status = stream_status::reading;
        if (!s.send_and_read_header(*split_url(s.request.url)))
            return -1;
    }
    if (s.status == stream_status::at_end)
        return 0;
    // Reads after an error, after close, or before open return -1.
    if (s.status != stream_status::reading || !buf || size < 0)
        return -1;
    // Copies whatever body is left, up to size. Once nothing remains, the stream is at_end and
    // further reads return 0.
    std::size_t n = std::min(static_cast<std::size_t>(size), s.body.size() - s.body_read);
    memcpy(buf, s.body.data() + s.body_read, n);
    s.body_read += n;
    if (n == 0)
        s.status = stream_status::at_end;
    return static_cast<long>(n);
}

const std::vector<X509 *> &read_stream::peer_certificates() const
{
    return impl_->peer;
}

std::string read_stream::protocol_version() const
{
    // Empty before open and after close, when there is no SSL object.
    return impl_->ssl ? SSL_get_version(impl_->ssl.get()) : "";
}

const std::optional<response_header> &read_stream::header() const
{
    return impl_->header;
}

// Closing ends the stream for good, and reads after it return -1.
void read_stream::close()
{
    impl_->close();
    impl_->status = stream_status::closed;
}

namespace {
// The calling thread's current list, set and restored by connection_list::scope.
thread_local connection_list *thread_list = nullptr;
}

void connection_list::add(int fd)
{
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
}

void connection_list::remove(int fd)
{
    std::lock_guard lock(mutex_);
    // Only the first occurrence of the number is removed.
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it != fds_.end())
        fds_.erase(it);
}

void connection_list::shut_down_all()
{
    // Under the lock: a descriptor is closed only after its removal, so none
    // of these numbers can have been reused meanwhile.
    std::lock_guard lock(mutex_);
    for (int fd : fds_)
        ::shutdown(fd, SHUT_RDWR);
}

// Scopes nest: each one saves the list in force, and its destructor puts that list back.
connection_list::scope::scope(connection_list &list) : previous_(thread_list)
{
    thread_list = &list;
}

connection_list::scope::~scope()
{
    thread_list = previous_;
}

connection_list *connection_list::current()
{
    return thread_list;
}

// Only a valid descriptor is listed, on the list current at construction. close later uses that
// same list, even if the thread's scope has changed since.
listed_connection::listed_connection(int fd) : fd_(fd), list_(fd >= 0 ? connection_list::current() : nullptr)
{
    if (list_)
        list_->add(fd_);
}

void listed_connection::close()
{
    if (fd_ < 0)
        return;
    if (list_)
        list_->remove(fd_);
    ::close(fd_);
    fd_ = -1;
}

// Reads ProductVersion from SystemVersion.plist under the macOS root and splits it into major and
// minor numbers.
std::pair<int, int> system_version()
{
    const std::pair<int, int> fallback{10, 15};
    auto data = pl::read_file(macos_path("/System/Library/CoreServices/SystemVersion.plist").c_str());
    if (!data)
        return fallback;
    auto root = pl::parse({reinterpret_cast<const unsigned char *>(data->data()), data->size()});
    if (!root)
        return fallback;
    auto it = root->entries.find("ProductVersion");
    if (it == root->entries.end() || !std::holds_alternative<std::string>(it->second))
        return fallback;
    const std::string &text = std::get<std::string>(it->second);
    int major = 0, minor = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), major);
    // Without a dot the minor is 0, so "14" gives {14, 0}. Text that does not start with a digit
    // gives {10, 0}, not the {10, 15} fallback.
    if (r.ec != std::errc() || r.ptr == text.data() + text.size() || *r.ptr != '.')
        return {major > 0 ? major : 10, 0};
    // Anything after the minor number is ignored, so "10.15.7" gives {10, 15}. A minor number that
    // fails to parse stays 0.
    std::from_chars(r.ptr + 1, text.data() + text.size(), minor);
    return {major, minor};
}

} // namespace hvc::cfnet
