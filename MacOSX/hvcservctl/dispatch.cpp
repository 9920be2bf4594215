// Handling of every message a connected service sends to the daemon.
#include "hvcservctl/servctl_daemon.h"

#include "common/db/alertdb.h"
#include "common/hvc_shm.h"
#include "common/log.h"
#include "common/serv_api/antivirus/av_kext.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "platform/fs/macos_root.h"
#include "platform/session/console.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

struct msg_release {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_release>;

servctl_sess_data_t *sess_data(gserv_t *server, gserv_sess_t *sess)
{
    return static_cast<servctl_sess_data_t *>(gserv_get_session_data(server, sess));
}

// Removes every element of that name, whatever its letter case.
void strip_key(gmsg_t *msg, const char *name)
{
    for (gmsg_elem_t **e = &msg->elems; *e != nullptr;) {
        if (strcasecmp((*e)->name, name) == 0) {
            gmsg_elem_t *gone = *e;
            *e = gone->next;
            std::free(gone);
            --msg->elem_count;
        } else {
            e = &(*e)->next;
        }
    }
}

uint32_t uid_of(const servctl_sess_data_t *d)
{
    return d != nullptr ? d->euid : UINT32_MAX;
}

// Root's request, or one carrying an administrator authorization issued to
// the peer's own user (as the kernel names it) and still valid.
bool privileged_request(const servctl_sess_data_t *d, const gmsg_t *msg)
{
    if (d == nullptr || d->euid == UINT32_MAX)
        return false;
    if (d->euid == 0)
        return true;
    int len = 0;
    return gmsg_get_bin(msg, SCTL_KEY_AUTHREF, &len) != nullptr && hvcservctl_check_admin_uid(msg, d->euid) == 0;
}

// The copy of a relayed message one target gets: the sender's id and user
// as the daemon knows them, whatever the sender wrote; an administrator
// reference only for a daemon, which checks it against that user.
msg_ptr relayed_copy(const gmsg_t *inner, int sender, uint32_t sender_uid, bool to_window)
{
    msg_ptr copy(gmsg_duplicate(inner));
    if (!copy)
        return nullptr;
    // The receiver reads the first element of a name in any letter case,
    // which would be the sender's own: only the daemon's word may stand.
    for (const char *key : {SCTL_KEY_SERVID, SCTL_KEY_ISROOT, SCTL_KEY_SENDER_UID, SCTL_KEY_RELAY_STAMP, SCTL_KEY_REQ_SEQ})
        strip_key(copy.get(), key);
    if (to_window)
        strip_key(copy.get(), SCTL_KEY_AUTHREF);
    gmsg_add_int(copy.get(), SCTL_KEY_SERVID, sender);
    gmsg_add_int(copy.get(), SCTL_KEY_ISROOT, sender_uid == 0 ? 1 : 0);
    gmsg_add_str(copy.get(), SCTL_KEY_SENDER_UID, std::to_string(sender_uid).c_str());
    return copy;
}

using steady = std::chrono::steady_clock;

// A relayed request (type 6) forwarded to one responder: open until its
// response comes, its asker stops waiting or either side leaves.
struct open_request {
    int32_t stamp;
    gserv_sess_t *asker; // the session the request came on, its answer's way back
    uint32_t asker_uid;
    int asker_id;
    int32_t asker_seq; // the asker's number for that request
    const hvcserv_t *responder;
    steady::time_point expires;
};

std::vector<open_request> open_requests;
int32_t last_stamp = 0;

// Per responder, the requests forwarded to it since its last response (or
// since it registered) and the stamp of the latest. An answer without a
// stamp can only be told apart when exactly one went out: with more, an
// asker whose request expired and another's newer one would look alike.
struct forwarded_since_answer {
    unsigned count = 0;
    int32_t stamp = 0;
};
std::map<const hvcserv_t *, forwarded_since_answer> forwarded;
uint64_t responses_dropped = 0;

constexpr int kDefaultRequestSeconds = 2;
constexpr int kMaxRequestSeconds = 30;
// Root's services may ask one responder several things at once, within this.
constexpr size_t kMaxOpenPerRootResponder = 32;

// A user's relays: messages and bytes a second (with a burst of twice that)
// per user and messages per target, and never while the target leaves more
// than this unread, far below the point where the daemon cuts a peer off.
constexpr double kUserRelaysPerSecond = 20;
constexpr double kUserRelayBytesPerSecond = 64 * 1024;
constexpr double kTargetRelaysPerSecond = 40;
constexpr uint32_t kUserRelayQueuedMax = 16 * 1024;

struct bucket {
    double tokens = -1;
    steady::time_point at{};
};

// A token bucket: cost taken when there is room, refilled at rate a
// second up to twice the rate.
bool take(bucket &b, double rate, double cost)
{
    const auto now = steady::now();
    const double burst = 2 * rate;
    if (b.tokens < 0)
        b.tokens = burst;
    else
        b.tokens = std::min(burst, b.tokens + rate * std::chrono::duration<double>(now - b.at).count());
    b.at = now;
    if (b.tokens < cost)
        return false;
    b.tokens -= cost;
    return true;
}

std::map<uint32_t, std::pair<bucket, bucket>> user_relay_budget; // messages, bytes
// Per sender and target: one user using up a target's share leaves every
// other user's relays to it as they were.
std::map<std::pair<uint32_t, const gserv_sess_t *>, bucket> target_relay_budget;
uint64_t relays_dropped = 0;

// About what a message takes on the wire.
size_t wire_size(const gmsg_t *msg)
{
    size_t n = GSERV_FRAME_MIN;
    for (const gmsg_elem_t *e = msg->elems; e != nullptr; e = e->next)
        n += 12 + static_cast<size_t>(e->name_len) + static_cast<size_t>(e->value_len);
    return n;
}

void expire_requests()
{
    const auto now = steady::now();
    std::erase_if(open_requests, [&](const open_request &r) { return r.expires <= now; });
}

// A user's relay may go to that target now: within the user's and the
// target's share, and the target reads what it is sent.
bool user_relay_allowed(uint32_t uid, const gserv_sess_t *target, size_t bytes)
{
    if (target->out != nullptr && dbuf_len(target->out) + bytes > kUserRelayQueuedMax)
        return false;
    auto &[msgs, volume] = user_relay_budget[uid];
    return take(msgs, kUserRelaysPerSecond, 1) && take(volume, kUserRelayBytesPerSecond, static_cast<double>(bytes)) &&
           take(target_relay_budget[{uid, target}], kTargetRelaysPerSecond, 1);
}

void relay_dropped(uint32_t uid, int target, const char *why)
{
    ++relays_dropped;
    PLOG(uid, HVCC_LOG_WARN, "relay of uid %u to %d dropped (%s); %llu dropped so far", static_cast<unsigned>(uid), target,
         why, static_cast<unsigned long long>(relays_dropped));
}

// The response (type 7) of the responder d: to the one open request it
// answers, by its stamp, or without one when exactly one request went to
// that responder since its last response and is still open; otherwise to
// nobody.
void deliver_response(gserv_t *server, const servctl_sess_data_t *d, const gmsg_t *outer, const gmsg_t *inner)
{
    const uint32_t uid = d->euid;
    const int32_t stamp = gmsg_get_int(outer, SCTL_KEY_RELAY_STAMP);
    auto match = open_requests.end();
    if (stamp > 0) {
        match = std::find_if(open_requests.begin(), open_requests.end(), [&](const open_request &r) {
            return r.stamp == stamp && r.responder == d->serv;
        });
    } else if (const auto f = forwarded.find(d->serv); f != forwarded.end() && f->second.count == 1) {
        match = std::find_if(open_requests.begin(), open_requests.end(), [&](const open_request &r) {
            return r.stamp == f->second.stamp && r.responder == d->serv;
        });
    }
    forwarded.erase(d->serv);
    if (match == open_requests.end()) {
        ++responses_dropped;
        PLOG(uid, HVCC_LOG_WARN, "response of (%d, %s) matches no open request, dropped; %llu dropped so far",
             d->serv->id, get_servname_byid(d->serv->id), static_cast<unsigned long long>(responses_dropped));
        return;
    }
    const open_request req = *match;
    open_requests.erase(match);
    msg_ptr copy = relayed_copy(inner, d->serv->id, uid, servctl_user_agent_id(req.asker_id) != 0);
    if (!copy)
        return;
    gmsg_add_int(copy.get(), SCTL_KEY_REQ_SEQ, req.asker_seq);
    PLOG(uid, HVCC_LOG_DEBUG, "send message %d from (%d, %s) to (%d, %s)", copy->msg_type, d->serv->id,
         get_servname_byid(d->serv->id), req.asker_id, get_servname_byid(req.asker_id));
    gserv_send_msg(server, req.asker, copy.get());
}

// An open request of the asker's to that responder, within the bounds: one
// per user and responder (a newer replaces it), a few for root.
void open_request_for(gserv_sess_t *sess, const servctl_sess_data_t *d, const gmsg_t *outer, const hvcserv_t *target,
                      int32_t stamp)
{
    const uint32_t uid = d->euid;
    if (uid != 0) {
        std::erase_if(open_requests,
                      [&](const open_request &r) { return r.asker_uid == uid && r.responder == target; });
    } else {
        size_t open = 0;
        for (const open_request &r : open_requests)
            open += r.asker_uid == 0 && r.responder == target;
        if (open >= kMaxOpenPerRootResponder) {
            const auto oldest = std::find_if(open_requests.begin(), open_requests.end(), [&](const open_request &r) {
                return r.asker_uid == 0 && r.responder == target;
            });
            open_requests.erase(oldest);
        }
    }
    int seconds = gmsg_get_int(outer, SCTL_KEY_REQ_TIMEOUT);
    if (seconds <= 0)
        seconds = kDefaultRequestSeconds;
    seconds = std::min(seconds, kMaxRequestSeconds);
    open_requests.push_back({stamp, sess, uid, d->serv->id, gmsg_get_int(outer, SCTL_KEY_REQ_SEQ), target,
                             steady::now() + std::chrono::seconds(seconds)});
    forwarded_since_answer &f = forwarded[target];
    ++f.count;
    f.stamp = stamp;
}

void handle_service_message(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    const int mask = gmsg_get_int(msg, SCTL_KEY_SERVID);
    servctl_sess_data_t *d = sess_data(server, sess);
    if (d == nullptr || d->serv == nullptr) {
        PLOG(uid_of(d), HVCC_LOG_ERROR, "no session data found!!!");
        return;
    }
    const int sender = d->serv->id;
    const uint32_t uid = d->euid;
    PLOG(uid, HVCC_LOG_DEBUG, "receive sending message request. type is %d. from (%d, %s) to %d", msg->msg_type, sender,
         get_servname_byid(sender), mask);
    msg_ptr inner(gmsg_get_msg(msg, SCTL_KEY_SERVMSG));
    if (!inner) {
        PLOG(uid, HVCC_LOG_ERROR, "empty message!");
        return;
    }
    if (inner->ctrl_type == SCTL_CTL_EVENT ||
        (inner->ctrl_type == SCTL_CTL_REQUEST && inner->msg_type == SCTL_MSG_RET_CODE)) {
        // Events are the daemon's own, and a relayed reply would be read by
        // the target as the daemon's answer to its own pending request.
        PLOG(uid, HVCC_LOG_WARN, "service (%d, %s) tried to relay a reply or a daemon's event, dropped", sender,
             get_servname_byid(sender));
        return;
    }
    expire_requests();
    if (msg->msg_type == SCTL_MSG_RESPONSE) {
        deliver_response(server, d, msg, inner.get());
        return;
    }
    const bool privileged = privileged_request(d, inner.get());
    const bool is_request = msg->msg_type == SCTL_MSG_REQUEST;
    // A target's request channel carries only answers it waits for: a
    // user's message, whatever its type, is a notification.
    const bool to_notify = msg->msg_type == SCTL_MSG_NOTIFY || is_request || uid != 0;
    // Root's request to a per-user agent means the agent of the user at the
    // console; with nobody there it goes nowhere.
    const uint32_t console = uid == 0 && is_request ? macos_console_uid() : UINT32_MAX;
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *target = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if ((target->id & mask) == 0)
            continue;
        const bool to_window = servctl_user_agent_id(target->id) != 0;
        // A user's message reaches only that user's own windows.
        if (to_window && !privileged && target->uid != uid)
            continue;
        if (to_window && uid == 0 && is_request && target->uid != console)
            continue;
        gserv_sess_t *channel = to_notify ? target->notify_sess : target->request_sess;
        if (channel == nullptr)
            continue;
        msg_ptr copy = relayed_copy(inner.get(), sender, uid, to_window);
        if (!copy)
            continue;
        int32_t stamp = 0;
        if (is_request) {
            stamp = last_stamp = last_stamp >= INT32_MAX ? 1 : last_stamp + 1;
            gmsg_add_int(copy.get(), SCTL_KEY_RELAY_STAMP, stamp);
        }
        if (uid != 0 && !user_relay_allowed(uid, channel, wire_size(copy.get()))) {
            relay_dropped(uid, target->id, "over the user's share or the target's unread output");
            continue;
        }
        PLOG(uid, HVCC_LOG_DEBUG, "send message %d from (%d, %s) to (%d, %s)", copy->msg_type, sender,
             get_servname_byid(sender), target->id, get_servname_byid(target->id));
        if (gserv_send_msg(server, channel, copy.get()) == 0 && is_request)
            open_request_for(sess, d, msg, target, stamp);
    }
}

// One single id of a known service: a mask of several bits would receive
// every relay meant for any of them, and 0 is the daemon itself.
bool registrable_id(int id)
{
    return id > 0 && (id & (id - 1)) == 0 && std::strcmp(get_servname_byid(id), "unknown service") != 0;
}

// Every other root daemon's process as a trusted process of the AV kernel
// extension, when the real-time scanner registers.
void trust_root_daemons(gserv_t *server)
{
    SLOG(HVCC_LOG_DEBUG, "add servctl to trusted proc: %u", static_cast<unsigned>(getpid()));
    av_add_trust_proc(getpid());
    for (int i = 0; i < gserv_session_count(server); ++i) {
        const servctl_sess_data_t *other = sess_data(server, gserv_session_at(server, i));
        if (other == nullptr || other->serv == nullptr || other->is_request || other->pid <= 0 ||
            !servctl_root_daemon(other->serv) || other->serv->id == SERV_ID_AV_RTSCAN ||
            other->serv->id == SERV_ID_AV_MSCAN)
            continue;
        SLOG(HVCC_LOG_DEBUG, "add proc %u to trusted procs", static_cast<unsigned>(other->pid));
        av_add_trust_proc(other->pid);
    }
}

void handle_serv_reg(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg, bool privileged)
{
    const int id = gmsg_get_int(msg, SCTL_KEY_SERVID);
    const int cli_type = gmsg_get_int(msg, SCTL_KEY_CLITYPE);
    const int cli_pid = gmsg_get_int(msg, SCTL_KEY_CLIPID);
    servctl_sess_data_t *d = sess_data(server, sess);
    const uint32_t uid = uid_of(d);
    if (id < 0) {
        PLOG(uid, HVCC_LOG_ERROR, "servid and servplist must be given");
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    if (d == nullptr) {
        send_ret_to_client(server, sess, SCTL_RET_NOT_REGISTERED);
        return;
    }
    if (!registrable_id(id)) {
        PLOG(uid, HVCC_LOG_WARN, "registration of id %d refused: not the id of one service (uid %u, pid %d)", id,
             static_cast<unsigned>(uid), static_cast<int>(d->peer_pid));
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    if (d->serv != nullptr) {
        // One registration per session: a session that were both channels,
        // or two services, would leave an entry behind when it closes.
        PLOG(uid, HVCC_LOG_WARN, "session of service %d registers again as %d, refused", d->serv->id, id);
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    const bool per_user = servctl_user_agent_id(id) != 0;
    if (!per_user && !privileged) {
        servctl_refuse(server, sess, msg, "registration of a daemon's id");
        return;
    }
    // A window's or the user agent's id is the registering user's own; a
    // daemon's id is one for the whole machine.
    hvcserv_t *existing = per_user ? servctl_find_service_of(id, uid) : servctl_find_service(id);
    if (cli_type == SCTL_CLI_REQUEST) {
        // The request channel belongs to the process that holds the
        // notification channel of that id, as the kernel names both peers.
        int rc = SCTL_RET_NOT_REGISTERED;
        const servctl_sess_data_t *owner = existing != nullptr ? sess_data(server, existing->notify_sess) : nullptr;
        if (existing != nullptr && existing->request_sess == nullptr && owner != nullptr && owner->euid == uid &&
            owner->peer_pid == d->peer_pid) {
            existing->request_sess = sess;
            d->serv = existing;
            d->is_request = 1;
            rc = SCTL_RET_OK;
        } else if (existing != nullptr) {
            PLOG(uid, HVCC_LOG_WARN, "request channel of service %d refused to uid %u, pid %d", id,
                 static_cast<unsigned>(uid), static_cast<int>(d->peer_pid));
        }
        send_ret_to_client(server, sess, rc);
        return;
    }
    if (cli_type != SCTL_CLI_NOTIFY) {
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    PLOG(uid, HVCC_LOG_DEBUG, "service count : %d", parray_count(hvcservs));
    if (existing != nullptr) {
        PLOG(uid, HVCC_LOG_ERROR, "service %d has already registered, so reject this connection!", id);
        send_ret_to_client(server, sess, SCTL_RET_ALREADY_REGISTERED);
        return;
    }
    auto *serv = static_cast<hvcserv_t *>(std::calloc(1, sizeof(hvcserv_t)));
    if (serv == nullptr || parray_add(hvcservs, serv) != 0) {
        std::free(serv);
        SLOG(HVCC_LOG_ERROR, "failed to allocate memory for hvcserv");
        gserv_close_session(server, sess);
        return;
    }
    serv->id = id;
    serv->notify_sess = sess;
    serv->uid = uid;
    d->serv = serv;
    d->is_request = 0;
    if (cli_pid > 0) {
        // The pid goes into the status file and the AV trusted list: it
        // must be the peer's own, as the kernel reports it.
        const int pid = d->peer_pid > 0 ? d->peer_pid : cli_pid;
        d->pid = pid;
        if (servctl_root_daemon(serv)) {
            hvcshm_add_running_serv(id, pid);
            if (id == SERV_ID_AV_RTSCAN)
                trust_root_daemons(server);
            else if (servctl_find_service(SERV_ID_AV_RTSCAN) != nullptr)
                av_add_trust_proc(pid);
        }
    }
    PLOG(uid, HVCC_LOG_INFO, "notification socket of service (%d, %s) registered successfully. pid = %u", id,
         get_servname_byid(id), static_cast<unsigned>(d->pid));
    send_ret_to_client(server, sess, SCTL_RET_OK);
}

// The answer to a descriptor request: a 4-byte code, and with code 0 the
// opened descriptor as SCM_RIGHTS. Not a tagged message.
void write_fd(gserv_t *server, gserv_sess_t *sess, int code, int fd)
{
    if (sess->fd < 0)
        return;
    const uint32_t uid = servctl_peer_uid(server, sess);
    PLOG(uid, HVCC_LOG_ERROR, "sending fd %d to client", fd >= 0 ? fd : code);
    int32_t payload = fd >= 0 ? 0 : code;
    iovec iov{&payload, sizeof(payload)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (fd >= 0) {
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    if (gserv_sendmsg_now(server, sess, &mh) != 0)
        PLOG(uid, HVCC_LOG_ERROR, "failed to send fd to client, errno= %d, desc=%s", errno, std::strerror(errno));
}

void handle_get_fd(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg, bool privileged)
{
    const servctl_sess_data_t *d = sess_data(server, sess);
    const uint32_t uid = uid_of(d);
    if (d == nullptr || d->serv == nullptr) {
        PLOG(uid, HVCC_LOG_ERROR, "no session data found!!!");
        write_fd(server, sess, SCTL_RET_NOT_REGISTERED, -1);
        return;
    }
    PLOG(uid, HVCC_LOG_DEBUG, "receive get fd request from %d", d->serv->id);
    const char *path = gmsg_get_str(msg, SCTL_KEY_FILEPATH);
    if (path == nullptr) {
        PLOG(uid, HVCC_LOG_ERROR, "no file path in message!");
        write_fd(server, sess, SCTL_RET_BAD_ARG, -1);
        return;
    }
    PLOG(uid, HVCC_LOG_DEBUG, "servcie (%d, %s) requested to open file %s", d->serv->id,
         get_servname_byid(d->serv->id), path);
    if (!privileged) {
        PLOG(uid, HVCC_LOG_WARN, "Client has no permission to get the fd");
        servctl_refuse(server, sess, msg, "descriptor");
        return;
    }
    const int fd = servctl_open_suite_file(path);
    if (fd < 0) {
        PLOG(uid, HVCC_LOG_WARN, "refused to open %s for uid %u, pid %d", path, static_cast<unsigned>(uid),
             static_cast<int>(d->peer_pid));
        write_fd(server, sess, SCTL_RET_OPEN_FAILED, -1);
        return;
    }
    write_fd(server, sess, 0, fd);
    close(fd);
}

void handle_start_serv(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    const int mask = gmsg_get_int(msg, SCTL_KEY_SERVID);
    if (mask < 0) {
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    const uint32_t uid = servctl_peer_uid(server, sess);
    PLOG(uid, HVCC_LOG_DEBUG, "receive start serv request, registered service count: %d", parray_count(hvcservs));
    int rc = SCTL_RET_OK;
    const std::string launchctl = macos_path("/bin/launchctl");
    std::vector<std::pair<std::string, std::string>> steps; // plist, label
    for (const predef_serv_t *row = get_all_predef_servs(); row->id != -1; ++row) {
        if ((row->id & mask) == 0)
            continue;
        if (servctl_find_service(row->id) != nullptr) {
            PLOG(uid, HVCC_LOG_DEBUG, "service (%d, %s) is running, don't need to launch it", row->id,
                 get_servname_byid(row->id));
            continue;
        }
        PLOG(uid, HVCC_LOG_DEBUG, "start service (%d, %s)", row->id, get_servname_byid(row->id));
        char plist[1024];
        std::snprintf(plist, sizeof(plist), "%s/%s", PREDEF_LAUNCHD_DIR, row->plist);
        const std::string plist_path = macos_path(plist);
        struct stat st {};
        if (row->plist[0] == '\0' || stat(plist_path.c_str(), &st) != 0) {
            rc = SCTL_RET_BAD_ARG;
            continue;
        }
        if (row->id == SERV_ID_ENDPOINT_CONTROL)
            unlink(macos_path("/var/run/epctrld.pid").c_str());
        steps.push_back({plist_path, row->label});
    }
    if (steps.empty()) {
        send_ret_to_client(server, sess, rc);
        return;
    }
    // launchd may be slow: the answer comes when launchctl is done, and the
    // daemon serves everyone else meanwhile.
    servctl_start_job(server, sess, uid, "start of services", SCTL_START_SERV_SECONDS, [=] {
        for (const auto &[plist, label] : steps) {
            servctl_job_run({launchctl, "load", plist});
            servctl_job_run({launchctl, "start", label});
        }
        return rc;
    });
}

void handle_serv_is_running(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    const int id = gmsg_get_int(msg, SCTL_KEY_SERVID);
    if (id < 0) {
        send_ret_to_client(server, sess, SCTL_RET_BAD_ARG);
        return;
    }
    const int running = servctl_find_service(id) != nullptr ? 1 : 0;
    PLOG(servctl_peer_uid(server, sess), HVCC_LOG_DEBUG, "Check service %s is running, ret = %d", get_servname_byid(id),
         running);
    send_ret_to_client(server, sess, running);
}

// An administrator's alerts reach every user's main window: an ordinary
// uid's, admitted or not, are held to this rate.
constexpr double kUserAlertsPerSecond = 1;
std::map<uint32_t, bucket> user_alert_budget;

void handle_hvcalert(gserv_t *server, gmsg_t *msg, uint32_t uid)
{
    if (uid != 0 && !take(user_alert_budget[uid], kUserAlertsPerSecond, 1)) {
        PLOG(uid, HVCC_LOG_WARN, "alert of uid %u dropped: over that user's rate", static_cast<unsigned>(uid));
        return;
    }
    SLOG(HVCC_LOG_DEBUG, "receive alert message");
    const char *source = gmsg_get_str(msg, SCTL_KEY_ALERT_SOURCE);
    const char *content = gmsg_get_str(msg, SCTL_KEY_ALERT_CONTENT);
    int level = gmsg_get_int(msg, SCTL_KEY_ALERT_LEVEL);
    if (level < 0)
        level = 3;
    const int notify = gmsg_get_int(msg, SCTL_KEY_ALERT_NOTIFY);
    if (source == nullptr || content == nullptr || source[0] == '\0' || content[0] == '\0')
        return;
    // Stored off the loop: a user who holds the database's lock holds only
    // the storing. The windows hear of it now, unless it was dropped: they
    // would show an alert that is not stored.
    std::string src = source, text = content;
    const size_t held = src.size() + text.size();
    if (!servctl_db_work(
            server, nullptr, uid, "alert",
            [level, src = std::move(src), text = std::move(text)] {
                if (hvcalertdb_open() == 0) {
                    hvcalertdb_genlog(level, src.c_str(), text.c_str());
                    hvcalertdb_force_close();
                }
                return 0;
            },
            held))
        return;
    if (notify == 0)
        return;
    msg_ptr alert(gmsg_create(SCTL_CTL_EVENT, SCTL_MSG_ALERT_TO_GUI));
    if (!alert)
        return;
    gmsg_add_int(alert.get(), SCTL_KEY_SERVID, 0);
    gmsg_add_str(alert.get(), SCTL_KEY_ALERT_SOURCE, source);
    gmsg_add_str(alert.get(), SCTL_KEY_ALERT_CONTENT, content);
    gmsg_add_int(alert.get(), SCTL_KEY_ALERT_LEVEL, level);
    // Every user's main window hears it.
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->id != SERV_ID_MAIN_GUI)
            continue;
        gserv_send_msg(server, serv->notify_sess, alert.get());
        SLOG(HVCC_LOG_DEBUG, "alert has been forwarded to main gui");
    }
}

} // namespace

extern "C" void servctl_forget_session(gserv_sess_t *sess)
{
    std::erase_if(open_requests, [&](const open_request &r) { return r.asker == sess; });
    std::erase_if(target_relay_budget, [&](const auto &b) { return b.first.second == sess; });
    servctl_forget_job_session(sess);
    servctl_forget_db_session(sess);
}

extern "C" void servctl_forget_service(const hvcserv_t *serv)
{
    std::erase_if(open_requests, [&](const open_request &r) { return r.responder == serv; });
    forwarded.erase(serv);
}

extern "C" hvcserv_t *servctl_find_service(int id)
{
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->id == id)
            return serv;
    }
    return nullptr;
}

extern "C" hvcserv_t *servctl_find_service_of(int id, uint32_t uid)
{
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->id == id && serv->uid == uid)
            return serv;
    }
    return nullptr;
}

extern "C" int servctl_user_agent_id(int id)
{
    return id == SERV_ID_MAIN_GUI || id == SERV_ID_AGENT_GUI || id == SERV_ID_KAVO_AGENT ? 1 : 0;
}

extern "C" int servctl_root_daemon(const hvcserv_t *serv)
{
    return serv != nullptr && serv->uid == 0 && !servctl_user_agent_id(serv->id) ? 1 : 0;
}

extern "C" void send_msg_to_service(gserv_t *server, int id, const gmsg_t *msg)
{
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->id != id)
            continue;
        SLOG(HVCC_LOG_DEBUG, "send serv quit message to hvc agent");
        gserv_send_msg(server, serv->notify_sess, msg);
    }
}

extern "C" void servctl_refuse(gserv_t *server, gserv_sess_t *sess, const gmsg_t *msg, const char *what)
{
    servctl_sess_data_t *d = sess_data(server, sess);
    const uint32_t uid = uid_of(d);
    PLOG(uid, HVCC_LOG_WARN, "refused to uid %u pid %d: %s (control %u message %u) needs root or an administrator",
         static_cast<unsigned>(uid), d != nullptr ? static_cast<int>(d->peer_pid) : 0, what, msg->ctrl_type,
         msg->msg_type);
    if (msg->ctrl_type == SCTL_CTL_REQUEST) {
        switch (msg->msg_type) {
        case SCTL_MSG_GET_FD: write_fd(server, sess, SCTL_RET_NO_PERMISSION, -1); break;
        case SCTL_MSG_SERV_REG:
        case SCTL_MSG_START_SERV:
        case SCTL_MSG_RUN_TOOL: send_ret_to_client(server, sess, SCTL_RET_NO_PERMISSION); break;
        default: break;
        }
    }
    // A peer that keeps asking for what it may not have is cut off, so that
    // a flood of refused requests costs the daemon little.
    if (d != nullptr && ++d->refused >= SERVCTL_MAX_REFUSALS) {
        PLOG(uid, HVCC_LOG_WARN, "uid %u pid %d disconnected after %u refused requests", static_cast<unsigned>(uid),
             static_cast<int>(d->peer_pid), static_cast<unsigned>(d->refused));
        gserv_close_session(server, sess);
    }
}

extern "C" int client_did_got_packet(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    if (server == nullptr || sess == nullptr || msg == nullptr)
        return -1;
    servctl_sess_data_t *d = sess_data(server, sess);
    if (d == nullptr)
        return -1;
    if (msg->ctrl_type == SCTL_CTL_SERVMSG) {
        handle_service_message(server, sess, msg);
        return 0;
    }
    if (msg->ctrl_type != SCTL_CTL_REQUEST) {
        PLOG(d->euid, HVCC_LOG_ERROR, "Undown control type");
        return -1;
    }
    // Who asks decides, request by request: the peer's user as the kernel
    // names it, and an administrator authorization the request carries for
    // that same user.
    const bool privileged = msg->msg_type != SCTL_MSG_SERV_IS_RUNNING && privileged_request(d, msg);
    d->privileged = privileged ? 1 : 0;
    // Every answer carries the number of the request it answers.
    servctl_set_reply_seq(std::max(gmsg_get_int(msg, SCTL_KEY_REQ_SEQ), 0));
    switch (msg->msg_type) {
    case SCTL_MSG_SERV_REG: handle_serv_reg(server, sess, msg, privileged); break;
    case SCTL_MSG_GET_FD: handle_get_fd(server, sess, msg, privileged); break;
    case SCTL_MSG_START_SERV: handle_start_serv(server, sess, msg); break;
    case SCTL_MSG_SERV_IS_RUNNING: handle_serv_is_running(server, sess, msg); break;
    case SCTL_MSG_RUN_TOOL: handle_run_tool_message(server, sess, msg); break;
    case SCTL_MSG_HVCALERT:
        if (privileged)
            handle_hvcalert(server, msg, d->euid);
        else
            servctl_refuse(server, sess, msg, "alert");
        break;
    case SCTL_MSG_FORCE_STOP:
        if (privileged) {
            SLOG(HVCC_LOG_INFO, "receive force stop message");
            force_hvc_servs_quit();
        } else {
            servctl_refuse(server, sess, msg, "force-stop");
        }
        break;
    default: break;
    }
    // A refusal may have closed the session, and its record with it.
    if (servctl_sess_data_t *still = sess_data(server, sess); still != nullptr)
        still->privileged = 0;
    servctl_set_reply_seq(0);
    return 0;
}
