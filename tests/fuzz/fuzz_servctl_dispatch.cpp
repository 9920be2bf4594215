// The service controller's dispatcher and registry under frames from four
// peers at once: registrations, relays, descriptor requests, alerts and
// closes in any order, one peer a stranger. After every step each registry
// entry must point at live sessions only, and when the server is gone the
// registry must be empty. Requests that start programs (start, run tool,
// force-stop) are left out: they fork and run the suite's programs.
#include "common/gmsg.h"
#include "common/parray.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "common/simple_server/gserver.h"
#include "common/log.h"
#include "hvcservctl/servctl_daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr int peers = 4;

int without_programs(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    if (msg->ctrl_type == SCTL_CTL_REQUEST &&
        (msg->msg_type == SCTL_MSG_START_SERV || msg->msg_type == SCTL_MSG_RUN_TOOL ||
         msg->msg_type == SCTL_MSG_FORCE_STOP))
        return 0;
    return client_did_got_packet(server, sess, msg);
}

void set_up_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char root[] = "/tmp/fuzz-servctl-XXXXXX";
    if (mkdtemp(root) == nullptr)
        abort();
    static std::string made = root;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    setenv("HVC_MACOS_ROOT", root, 1);
    setenv("HVC_MACOS_LOGIN", "", 1);
    const std::string support = std::string(root) + "/Library/Application Support/Quorvane/Halvicorder";
    for (const std::string dir : {"/Library", "/Library/Application Support", "/Library/Application Support/Quorvane",
                                  "/Library/Application Support/Quorvane/Halvicorder", "/var", "/var/run"})
        mkdir((std::string(root) + dir).c_str(), 0755);
    for (const char *dir : {"/Logs", "/conf", "/data"})
        mkdir((support + dir).c_str(), 0755);
    hvcc_set_log_level(HVCC_LOG_ERROR);
    hvcservs = parray_create(0);
}

bool is_session(gserv_t *server, gserv_sess_t *sess)
{
    for (int i = 0; i < gserv_session_count(server); ++i)
        if (gserv_session_at(server, i) == sess)
            return true;
    return false;
}

void check_registry(gserv_t *server)
{
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        const auto *serv = static_cast<const hvcserv_t *>(parray_at(hvcservs, i));
        if (!is_session(server, serv->notify_sess))
            abort();
        if (serv->request_sess != nullptr &&
            (!is_session(server, serv->request_sess) || serv->request_sess == serv->notify_sess))
            abort();
    }
}

struct peer {
    gserv_sess_t *sess = nullptr;
    int other = -1; // the peer's end
};

void connect_peer(gserv_t *server, peer &p, bool stranger)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    p.other = pair[1];
    p.sess = gserv_add_session(server, pair[0]);
    if (p.sess == nullptr)
        abort();
    client_did_connected(server, p.sess);
    if (stranger) {
        // Another user than the daemon's own.
        if (auto *d = static_cast<servctl_sess_data_t *>(gserv_get_session_data(server, p.sess)))
            d->euid = 65534;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000)
        return 0;
    set_up_once();
    int listen_pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listen_pair) != 0)
        return 0;
    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    conf.flags = GSERV_FLAG_GIVEN_FD;
    conf.fd = listen_pair[0];
    conf.connected = client_did_connected;
    conf.disconnected = client_did_disconnected;
    conf.got_packet = without_programs;
    gserv_t *server = gserv_create(&conf);
    if (server == nullptr)
        abort();
    peer ps[peers];
    for (int i = 0; i < peers; ++i)
        connect_peer(server, ps[i], i == peers - 1);

    // Records: one byte (peer in bits 0-1, close in bit 2), two bytes of
    // length, then that many bytes for the peer to send.
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t op = data[at];
        const size_t len = std::min<size_t>(size - at - 3, data[at + 1] | data[at + 2] << 8);
        const uint8_t *bytes = data + at + 3;
        at += 3 + len;
        peer &p = ps[op & 3];
        if (op & 4) {
            if (is_session(server, p.sess))
                gserv_close_session(server, p.sess);
            close(p.other);
            connect_peer(server, p, (op & 3) == peers - 1);
        } else if (len > 0 && is_session(server, p.sess)) {
            if (send(p.other, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
                gserv_handle_event(server, p.sess->fd);
        }
        // Whatever the daemon answered is read, so its queues stay short.
        char sink[65536];
        for (peer &q : ps)
            while (recv(q.other, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
        // A session the server cut off is closed as the main loop would.
        for (peer &q : ps)
            if (is_session(server, q.sess) && q.sess->doomed)
                gserv_handle_event(server, q.sess->fd);
        check_registry(server);
    }
    gserv_destroy(server);
    close(listen_pair[0]);
    close(listen_pair[1]);
    for (peer &q : ps)
        close(q.other);
    if (parray_count(hvcservs) != 0)
        abort();
    return 0;
}
