#include "sslvpn_agent.h"

#include "gateway_policy.h"
#include "plugin.h"

#include "common/gmsg.h"
#include "common/log.h"
#include "vpn/vpnctl/libsslvpn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#define AGENT_LOG(...) HVCC_LOG("webtun_plugin", HVCC_LOG_DEBUG, __VA_ARGS__)

namespace {

// Copies text into a fixed field, cut to the field's width less its NUL.
template <size_t N> void copy_field(char (&field)[N], const std::string &text)
{
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The plug-in's one tunnel. Connects, disconnects and the end of its
// object come one at a time (start_stop); the library's thread only
// reports a connection down, under `lock`, which is never held across a
// call into the library (a stop waits for that thread).
std::mutex start_stop;
std::mutex lock;
sslvpn_conn_t *running = nullptr;    // started and not yet stopped
uintptr_t running_owner = 0;         // the token of the object that started it
sslvpn_conn_t *reported_down = nullptr; // the last connection the library said is down

// Takes the running connection out when `owner` started it (any owner for
// 0) and, with `only_down`, only when the library has said it is down.
sslvpn_conn_t *take_running(uintptr_t owner, bool only_down)
{
    std::lock_guard guard(lock);
    if (running == nullptr || (owner != 0 && running_owner != owner) || (only_down && reported_down != running))
        return nullptr;
    running_owner = 0;
    return std::exchange(running, nullptr);
}

} // namespace

SslVpn_Agent::SslVpn_Agent() : config(std::make_unique<sslvpn_conn_config_t>()) {}

SslVpn_Agent::SslVpn_Agent(const std::string &, const std::string &) : SslVpn_Agent() {}

// Neither stops the connection nor frees the handle: the library owns it.
SslVpn_Agent::~SslVpn_Agent() = default;

void webtun_connect(const char *server, const char *cookie, const char *split_tunnel, int32_t exclusive_routing,
                    ScriptablePluginObject *object)
{
    AGENT_LOG("webtun_connect");
    if (server == nullptr || cookie == nullptr || object == nullptr)
        return;
    std::string why;
    const auto request = webtun::check_request(server, cookie, split_tunnel ? split_tunnel : "", exclusive_routing, why);
    if (!request) {
        webtun::log_refusal("connect refused: %s", why.c_str());
        return;
    }

    std::lock_guard one_at_a_time(start_stop);
    {
        std::lock_guard guard(lock);
        if (running != nullptr && reported_down != running) {
            webtun::log_refusal("connect refused: a tunnel of this plug-in is running");
            return;
        }
    }
    // A connection the library reported down still holds its thread and
    // socket until it is stopped.
    if (sslvpn_conn_t *ended = take_running(0, true))
        sslvpn_disconnect(ended);

    SslVpn_Agent *agent = object->agent();
    sslvpn_conn_config_t &c = *agent->config;
    std::memset(&c, 0, sizeof c);
    copy_field(c.server, request->host);
    c.port = request->port;
    copy_field(c.cookie, request->cookie);
    if (!request->split_tunnel.empty())
        copy_field(c.split_tunnel, request->split_tunnel);
    c.exclusive_routing = exclusive_routing;

    AGENT_LOG("server: %s", c.server);
    // The cookie is the session's credential: it is logged by size only.
    AGENT_LOG("cookie: [hidden, %zu bytes]", std::strlen(c.cookie));
    AGENT_LOG("split tunnel: %s", split_tunnel != nullptr ? c.split_tunnel : "null");
    AGENT_LOG("exclusive routing: %d", exclusive_routing);

    sslvpn_conn_t *conn = sslvpn_connect(&c, sslvpn_callback, object->callback_token());
    agent->handle = conn;
    if (conn != nullptr) {
        std::lock_guard guard(lock);
        running = conn;
        running_owner = reinterpret_cast<uintptr_t>(object->callback_token());
    }
}

int32_t webtun_disconnect(SslVpn_Agent *agent)
{
    AGENT_LOG("webtun_disconnect");
    std::lock_guard one_at_a_time(start_stop);
    sslvpn_conn_t *conn = agent != nullptr ? agent->handle : nullptr;
    {
        std::lock_guard guard(lock);
        if (conn != nullptr && running == conn) {
            running = nullptr;
            running_owner = 0;
        }
    }
    // The stopped record stays readable (the library keeps it), so the
    // agent's handle still answers webtun_getstats.
    return sslvpn_disconnect(conn);
}

bool webtun_tunnel_running()
{
    std::lock_guard guard(lock);
    return running != nullptr && reported_down != running;
}

bool webtun_tunnel_running_for(uintptr_t object_token)
{
    std::lock_guard guard(lock);
    return running != nullptr && running_owner == object_token;
}

void webtun_object_gone(uintptr_t object_token)
{
    std::lock_guard one_at_a_time(start_stop);
    if (sslvpn_conn_t *conn = take_running(object_token, false))
        sslvpn_disconnect(conn);
}

int32_t webtun_getstats(SslVpn_Agent *agent, _STATUS *status)
{
    AGENT_LOG("webtun_getstats");
    if (agent == nullptr || status == nullptr)
        return -1;
    // When the counters cannot be read, the last ones read stay.
    uint64_t sent = status->bytes_sent, received = status->bytes_received;
    const int32_t rc = sslvpn_get_statistics(agent->handle, &sent, &received);
    status->bytes_sent = sent;
    status->bytes_received = received;
    status->connected = (agent->handle != nullptr && agent->handle->stopping == 0) ? 1 : 0;
    status->installed = 1;
    return rc;
}

void sslvpn_callback(sslvpn_conn_t *conn, gmsg_t *msg, void *user_data)
{
    AGENT_LOG("sslvpn_callback received:");
    if (msg == nullptr)
        return;
    gmsg_print_all(msg);
    if (static_cast<int>(msg->msg_type) == VPN_SERVER_MSG_DISCONNECTED) {
        std::lock_guard guard(lock);
        reported_down = conn;
    }
    ScriptablePluginObject::deliver(user_data, [msg](ScriptablePluginObject &object) {
        const int type = static_cast<int>(msg->msg_type);
        const std::string text = sslvpnMsgTypeToDesc(type);
        switch (type) {
        case VPN_SERVER_MSG_INIT:
            object.set_status_text(text);
            AGENT_LOG("callback: VPN_SERVER_MSG_INIT");
            break;
        case VPN_SERVER_MSG_CONNECTING:
            object.set_status_text(text);
            AGENT_LOG("callback: VPN_SERVER_MSG_CONNECTING");
            object.set_connected(false);
            break;
        case VPN_SERVER_MSG_CONNECTED:
            object.set_status_text(text);
            object.set_connected(true);
            AGENT_LOG("callback: VPN_SERVER_MSG_CONNECTED");
            break;
        case VPN_SERVER_MSG_DISCONNECTED:
            object.set_status_text(text);
            AGENT_LOG("callback: VPN_SERVER_MSG_DISCONNECTED");
            object.set_connected(false);
            break;
        case VPN_SERVER_MSG_TOKEN_REQUEST:
            AGENT_LOG("callback: Asking for token. Something is broken");
            break;
        default:
            // The page's cookie means no login, so no question ever needs
            // an answer from here.
            break;
        }
        if (const char *code = gmsg_get_str(msg, "errcode")) {
            const int err = static_cast<int>(std::strtol(code, nullptr, 10));
            AGENT_LOG("callback ERROR: %d - %s", err, sslvpnErrCodeToDesc(err));
        }
        if (const char *text_msg = gmsg_get_str(msg, "msg"))
            AGENT_LOG("Token_msg: %s", text_msg);
        object.updatestatus();
    });
}
