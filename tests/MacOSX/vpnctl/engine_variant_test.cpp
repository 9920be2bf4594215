// The macOS shared libraries carry the macOS variants of the engine's log and
// connect routines, never the Linux ones: their err_msg writes "sslvpn" lines
// to the common log's sslvpn.log without an error text, and their connect
// sets the macOS keep-alive idle time.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/mac_root.h"

namespace {

struct library {
    explicit library(const std::string &path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~library()
    {
        if (handle)
            dlclose(handle);
    }
    library(const library &) = delete;
    library &operator=(const library &) = delete;
    template <typename F> F get(const char *name) const { return reinterpret_cast<F>(dlsym(handle, name)); }
    void *handle;
};

// A loopback listener on an ephemeral port.
struct listener {
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            port = std::to_string(ntohs(addr.sin_port));
    }
    ~listener()
    {
        if (fd >= 0)
            close(fd);
    }
    int fd;
    std::string port;
};

TEST(EngineVariant, MacLibrariesLogAndConnectTheMacOsWay)
{
    for (const char *name : {"libhvccommon.so", "libhvcvpnctl.so"}) {
        SCOPED_TRACE(name);
        hvc::test::MacRoot root;
        library lib(std::string(HVC_BUILD_DIR) + "/lib/" + name);
        ASSERT_NE(lib.handle, nullptr) << dlerror();

        auto begin_log = lib.get<int (*)(const char *)>("begin_log");
        auto err_msg = lib.get<void (*)(const char *, ...)>("err_msg");
        auto err_ret = lib.get<void (*)(const char *, ...)>("err_ret");
        auto tcp_connect_timeo = lib.get<int (*)(const char *, const char *, int)>("tcp_connect_timeo");
        ASSERT_TRUE(begin_log && err_msg && err_ret && tcp_connect_timeo);

        // The Linux begin_log would open this path (and fail on it).
        EXPECT_EQ(begin_log("/nonexistent/dir/halvicordersslvpn.log"), 0);
        const std::string marker = std::string("variant check of ") + name;
        err_msg("%s", marker.c_str());
        errno = ENOENT;
        err_ret("%s after a failure", marker.c_str());

        const std::string log = root.read(std::string(root.support_dir) + "/Logs/sslvpn.log").value_or("");
        EXPECT_NE(log.find("[sslvpn:EROR] unknown:0 " + marker + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("[sslvpn:EROR] unknown:0 " + marker + " after a failure\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(strerror(ENOENT)), std::string::npos) << log;

        listener peer;
        ASSERT_FALSE(peer.port.empty());
        int fd = tcp_connect_timeo("127.0.0.1", peer.port.c_str(), 5);
        ASSERT_GE(fd, 0);
        int idle = 0;
        socklen_t len = sizeof idle;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
        EXPECT_EQ(idle, 20); // the Linux variant sets 20000
        int count = 0;
        len = sizeof count;
        int default_count = 0;
        {
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            socklen_t plen = sizeof default_count;
            getsockopt(probe, IPPROTO_TCP, TCP_KEEPCNT, &default_count, &plen);
            close(probe);
        }
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len), 0);
        EXPECT_EQ(count, default_count); // no probe count on macOS
        close(fd);
    }
}

} // namespace
