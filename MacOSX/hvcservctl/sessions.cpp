// The daemon's records of connected sessions and registered services: made
// when a service connects, dropped when its channels close.
#include "hvcservctl/servctl_daemon.h"

#include "common/hvc_shm.h"
#include "common/log.h"
#include "common/serv_api/antivirus/av_kext.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

parray_t *hvcservs = nullptr;
volatile sig_atomic_t should_stop = 0;

namespace {

servctl_sess_data_t *sess_data(gserv_t *server, gserv_sess_t *sess)
{
    return static_cast<servctl_sess_data_t *>(gserv_get_session_data(server, sess));
}

} // namespace

extern "C" uint32_t servctl_peer_uid(gserv_t *server, gserv_sess_t *sess)
{
    const servctl_sess_data_t *d = sess_data(server, sess);
    return d != nullptr ? d->euid : UINT32_MAX;
}

namespace {

int sessions_of_uid(gserv_t *server, uint32_t uid)
{
    int count = 0;
    for (int i = 0; i < gserv_session_count(server); ++i) {
        const servctl_sess_data_t *d = sess_data(server, gserv_session_at(server, i));
        count += d != nullptr && d->euid == uid;
    }
    return count;
}

// The service leaving with its notification channel: the agent windows
// hear of it (every user's for a root daemon, the user's own for a user's
// service), and its traces in the status file and AV trust list go.
void service_left(gserv_t *server, hvcserv_t *serv, const servctl_sess_data_t *d)
{
    const int id = serv->id;
    const bool root_daemon = servctl_root_daemon(serv) != 0;
    PLOG(serv->uid, HVCC_LOG_DEBUG, "service %d left", id);
    if (root_daemon && id != SERV_ID_AV_RTSCAN && id != SERV_ID_AV_MSCAN &&
        servctl_find_service(SERV_ID_AV_RTSCAN) != nullptr && d->pid > 0)
        av_del_trust_proc(d->pid);
    if (id != SERV_ID_AGENT_GUI) {
        if (gmsg_t *left = gmsg_create(SCTL_CTL_EVENT, SCTL_MSG_SERV_LEFT); left != nullptr) {
            gmsg_add_int(left, SCTL_KEY_SERVID, id);
            for (int i = 0; i < parray_count(hvcservs); ++i) {
                auto *agent = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
                if (agent->id == SERV_ID_AGENT_GUI && (serv->uid == 0 || agent->uid == serv->uid))
                    gserv_send_msg(server, agent->notify_sess, left);
            }
            gmsg_release(left);
        }
    }
    if (root_daemon && d->pid > 0)
        hvcshm_del_running_serv_pid(d->pid);
    servctl_forget_service(serv);
    for (int i = 0; i < gserv_session_count(server); ++i) {
        servctl_sess_data_t *od = sess_data(server, gserv_session_at(server, i));
        if (od != nullptr && od->serv == serv)
            od->serv = nullptr;
    }
    parray_del(hvcservs, serv);
    std::free(serv);
}

} // namespace

extern "C" int client_did_connected(gserv_t *server, gserv_sess_t *sess)
{
    auto *d = static_cast<servctl_sess_data_t *>(std::calloc(1, sizeof(servctl_sess_data_t)));
    if (d == nullptr) {
        SLOG(HVCC_LOG_ERROR, "failed to allocate memory for session data");
        gserv_close_session(server, sess);
        return -1;
    }
    // Who the peer is comes from the kernel alone; a peer it cannot name
    // is not served at all.
    ucred cred{};
    socklen_t len = sizeof(cred);
    const int rc = getsockopt(sess->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    if (rc != 0 || len != sizeof(cred)) {
        SLOG(HVCC_LOG_ERROR, "failed to get client euid and egid, err=%d, desc=%s", rc, std::strerror(errno));
        std::free(d);
        gserv_close_session(server, sess);
        return -1;
    }
    // Any user can fill the poll set, so the refusal counts against them.
    if (gserv_session_count(server) > SERVCTL_MAX_SESSIONS) {
        PLOG(cred.uid, HVCC_LOG_ERROR, "too many connections, refusing a new one");
        std::free(d);
        gserv_close_session(server, sess);
        return -1;
    }
    // One user cannot take every slot of the poll set from the others.
    if (cred.uid != geteuid() && sessions_of_uid(server, cred.uid) >= SERVCTL_MAX_SESSIONS_PER_UID) {
        PLOG(cred.uid, HVCC_LOG_WARN, "too many connections of uid %u (pid %d), refusing a new one",
             static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        std::free(d);
        gserv_close_session(server, sess);
        return -1;
    }
    d->euid = cred.uid;
    d->egid = cred.gid;
    d->peer_pid = cred.pid;
    gserv_set_session_data(server, sess, d);
    return 0;
}

namespace {
bool root_service_has_left = false;
}

bool servctl_root_service_has_left()
{
    return root_service_has_left;
}

extern "C" int client_did_disconnected(gserv_t *server, gserv_sess_t *sess)
{
    servctl_sess_data_t *d = sess_data(server, sess);
    if (d == nullptr)
        return 0;
    // The daemon's end, which stops every service, follows a service of
    // root's leaving (its peer as the kernel names it), never a peer that
    // only connected: any user may connect, and leave, without registering.
    if (d->euid == 0 && (d->serv != nullptr || d->is_request != 0))
        root_service_has_left = true;
    // Every registry link to this session goes with it, whatever the
    // session's record says, so no entry can keep a freed session.
    hvcserv_t *leaving = nullptr;
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->request_sess == sess)
            serv->request_sess = nullptr;
        if (serv->notify_sess == sess)
            leaving = serv;
    }
    servctl_forget_session(sess);
    if (leaving != nullptr)
        service_left(server, leaving, d);
    std::free(d);
    gserv_set_session_data(server, sess, nullptr);
    return 0;
}
