// A small HTTPS request layer standing in for the system's HTTP stream: one
// request per read stream, with the stream's TLS settings (pinned protocol
// version, chain validation, peer name, client identities), an HTTPS proxy,
// a read time-out, the response header and the server's certificate chain
// for the caller's own trust decision.
//
// The stream connects and completes the TLS handshake when it is opened and
// sends the request only with the first read, so a caller can judge the
// server's certificates before anything of the request leaves.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hvc::cfnet {

enum class security_level { negotiated, ssl3, tls1, tls1_1, tls1_2, tls1_3 };

// A certificate with its private key, presented when the server asks for one.
// The objects are the caller's; the stream takes its own references.
struct client_identity {
    X509 *certificate = nullptr;
    EVP_PKEY *key = nullptr;
    std::vector<X509 *> chain;
};

struct tls_settings {
    security_level level = security_level::negotiated;
    bool allow_expired_certs = false;
    bool allow_expired_roots = false;
    bool allow_any_root = false;
    bool validate_chain = true;
    // The name the certificate must carry (checked when validate_chain) and
    // the name announced in the handshake; nullopt: the URL's host; "": no
    // check, the URL's host announced.
    std::optional<std::string> peer_name;
    std::vector<client_identity> certificates;
};

struct http_request {
    std::string method;
    std::string url; // https://host[:port]/path, an IPv6 host in brackets
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct response_header {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> fields; // in the order received
};

enum class stream_status { not_open, opening, open, reading, at_end, closed, error };

struct stream_error {
    enum class domain { none, posix, os_status };
    domain kind = domain::none;
    int code = 0;
};

// Status codes of the os_status domain.
enum {
    err_ssl_protocol = -9800,
    err_ssl_closed_abort = -9806,
    err_ssl_peer_protocol_version = -9836,
    err_bad_url = -1000,
    err_proxy_refused = -1021,
    err_timed_out = -1001,
};

class read_stream {
public:
    explicit read_stream(http_request request);
    ~read_stream();
    read_stream(const read_stream &) = delete;
    read_stream &operator=(const read_stream &) = delete;

    void set_tls(tls_settings settings);
    void set_https_proxy(std::string host, int port);
    // Seconds a read (and the connect) may wait; 0 or less: no limit.
    void set_read_timeout(double seconds);

    // Connects and completes the TLS handshake; false on failure (see error()).
    bool open();
    stream_status status() const;
    stream_error error() const;
    std::string error_description() const;

    // Body bytes: the count, 0 at the end, -1 on an error. The first read
    // sends the request and takes the response header.
    long read(char *buf, long size);

    // After open: the server's certificates, leaf first; owned by the stream.
    const std::vector<X509 *> &peer_certificates() const;
    // After open: the protocol version's name ("TLSv1.2").
    std::string protocol_version() const;
    // After the first read.
    const std::optional<response_header> &header() const;

    void close();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

// The connections that one thread's requests have open, so that another
// thread can end them: shut_down_all() shuts each down, which ends a
// handshake or read that waits on it, and leaves the descriptor to its
// owner, who takes it off the list before closing it. Only these
// connections are touched, never another of the process's.
class connection_list {
public:
    void add(int fd);
    void remove(int fd);
    void shut_down_all();

    // Makes the list the calling thread's for the scope's lifetime: the
    // streams (and any other connection of the HTTPS layer) opened on the
    // thread meanwhile are added to it while they are open.
    class scope {
    public:
        explicit scope(connection_list &list);
        ~scope();
        scope(const scope &) = delete;
        scope &operator=(const scope &) = delete;

    private:
        connection_list *previous_;
    };
    // The calling thread's list, or null.
    static connection_list *current();

private:
    std::mutex mutex_;
    std::vector<int> fds_;
};

// A connection on the calling thread's list (if any) while it is open.
class listed_connection {
public:
    explicit listed_connection(int fd);
    ~listed_connection() { close(); }
    listed_connection(const listed_connection &) = delete;
    listed_connection &operator=(const listed_connection &) = delete;
    int get() const { return fd_; }
    // Off the list, then closed.
    void close();

private:
    int fd_;
    connection_list *list_;
};

// The system's version, e.g. {10, 15}: ProductVersion of SystemVersion.plist
// under the macOS root; {10, 15} when it cannot be read.
std::pair<int, int> system_version();

} // namespace hvc::cfnet
