// hvc_testgw: the project's own SSL-VPN gateway for tests and the demo.
// `hvc_testgw --help` lists the options and scenarios.
#include "gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <thread>

namespace {

using testgw::Config;

// One accepted client. It holds the thread serving the client, a second descriptor on the same
// socket that main shuts down at stop, and a flag the thread sets as its last act.
struct Connection {
    std::thread thread;
    hvc::unique_fd shutdown_handle; // a duplicate, so shutting down never hits a reused number
    // reap joins only connections with this set, so in the accept loop a join waits at most for
    // the thread's final return.
    std::atomic<bool> done{false};
};

// Resolves the numeric host and port without name lookup and binds only the first result. Any
// failure returns an empty descriptor with error set, so callers test the result, not errno.
hvc::unique_fd listen_on(const Config &c, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    std::string port = std::to_string(c.listen_port);
    if (int rc = getaddrinfo(c.listen_host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        error = "listen address " + c.listen_host + ": " + gai_strerror(rc);
        return {};
    }
    // Frees the addrinfo list on every return from here on, including the failure returns.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
    hvc::unique_fd fd(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // SO_REUSEADDR lets a quick restart bind a port still in TIME_WAIT; the backlog is 64 pending
    // connections.
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || listen(fd.get(), 64) != 0) {
        error = "listen on " + c.listen_host + ":" + port + ": " + std::strerror(errno);
        return {};
    }
    return fd;
}

std::uint16_t bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 &>(ss).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in &>(ss).sin_port);
}

// Written whole under a temporary name and renamed, so a reader never sees
// half a number.
bool write_port_file(const std::string &path, std::uint16_t port)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << port << "\n";
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Joins and removes finished connections. With all set, it joins every connection and blocks until
// each thread returns, so the caller must first make them end.
void reap(std::list<std::unique_ptr<Connection>> &conns, bool all)
{
    for (auto it = conns.begin(); it != conns.end();) {
        if (all || (*it)->done) {
            (*it)->thread.join();
            it = conns.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

// --help is looked for before parsing, so it works even without the required --cert and --key.
int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(testgw::usage_text().c_str(), stdout);
            return 0;
        }
    }
    Config config;
    std::string error;
    if (!testgw::parse_options(argc, argv, config, error)) {
        std::fprintf(stderr, "hvc_testgw: %s\n%s", error.c_str(), testgw::usage_text().c_str());
        return 2;
    }

    // Signals arrive on a descriptor, never in a connection thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // The block must precede any std::thread: new threads inherit the mask, so stop signals stay
    // pending and are seen only through sigfd. Ignoring SIGPIPE makes writes to a departed client
    // fail with an error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    hvc::unique_fd sigfd(signalfd(-1, &stop_signals, SFD_CLOEXEC));

    testgw::RequestLog log;
    if (!log.open(config.log_path)) {
        std::fprintf(stderr, "hvc_testgw: cannot open log %s: %s\n", config.log_path.c_str(), std::strerror(errno));
        return 1;
    }
    testgw::SslCtxPtr ctx = testgw::make_server_context(config.cert, config.key, config.client_ca, error);
    if (!ctx) {
        std::fprintf(stderr, "hvc_testgw: %s\n", error.c_str());
        return 1;
    }
    hvc::unique_fd listener = listen_on(config, error);
    if (!listener) {
        std::fprintf(stderr, "hvc_testgw: %s\n", error.c_str());
        return 1;
    }
    // The port is logged and written only after listen succeeded, so a reader of the port file can
    // connect at once.
    std::uint16_t port = bound_port(listener.get());
    log.event("listen address=" + config.listen_host + " port=" + std::to_string(port) + " version=" +
              std::to_string(config.tunnel_version));
    if (!config.port_file.empty() && !write_port_file(config.port_file, port)) {
        std::fprintf(stderr, "hvc_testgw: cannot write %s\n", config.port_file.c_str());
        return 1;
    }

    // portal and gateway are shared by reference with every connection thread. They outlive all
    // threads, which are joined before main returns.
    testgw::Portal portal(config, log);
    testgw::Gateway gateway{config, log, portal, ctx.get()};
    std::list<std::unique_ptr<Connection>> conns;
    int next_id = 0;
    for (;;) {
        // The 500 ms timeout makes the loop reap finished connections even when no client arrives.
        pollfd fds[2] = {{listener.get(), POLLIN, 0}, {sigfd.get(), POLLIN, 0}};
        if (poll(fds, 2, 500) < 0 && errno != EINTR)
            break;
        // Any stop signal ends the loop; the pending signal is never read from sigfd.
        if (fds[1].revents & POLLIN)
            break;
        if (fds[0].revents & POLLIN) {
            hvc::unique_fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) {
                auto conn = std::make_unique<Connection>();
                conn->shutdown_handle.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
                Connection *c = conn.get();
                int id = ++next_id;
                // c is a raw pointer into conns. It stays valid because a Connection is erased
                // only after its thread has been joined.
                c->thread = std::thread([&gateway, c, id, fd = std::move(fd)]() mutable {
                    testgw::serve_connection(gateway, std::move(fd), id);
                    c->done = true;
                });
                conns.push_back(std::move(conn));
            }
        }
        reap(conns, false);
    }

    // Closing the listener first stops new connections. Shutting down each duplicate makes the
    // threads' socket reads end, so the final reap can join them.
    listener.reset();
    for (auto &c : conns)
        shutdown(c->shutdown_handle.get(), SHUT_RDWR);
    reap(conns, true);
    log.event("stopped");
    return 0;
}
