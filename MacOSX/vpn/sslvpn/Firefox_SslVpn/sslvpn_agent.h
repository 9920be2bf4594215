// The plug-in's bridge to the SSL-VPN connection interface: the values the
// portal page set, the connection they started, and the callback that turns
// the library's messages into the scripting object's status.
#pragma once

#include "vpn/vpnctl/sslvpn_records.h"

#include <cstdint>
#include <memory>
#include <string>

class ScriptablePluginObject;

// Raw status of a scripting object, written by the agent and the callback.
struct _STATUS {
    int32_t unused;
    int32_t installed;
    int32_t connected;
    uint64_t bytes_sent;
    uint64_t bytes_received;
};

class SslVpn_Agent {
public:
    SslVpn_Agent();
    SslVpn_Agent(const std::string &, const std::string &);
    ~SslVpn_Agent();
    SslVpn_Agent(const SslVpn_Agent &) = delete;
    SslVpn_Agent &operator=(const SslVpn_Agent &) = delete;

    void setServerString(const std::string &text) { server_ = text; }
    void setCookieString(const std::string &text) { cookie_ = text; }
    void setSplitTunnel(const std::string &text) { split_tunnel_ = text; }
    void setExclRTEnabled(int32_t flag) { exclusive_routing_ = flag; }
    std::string getServerString() const { return server_; }
    std::string getCookieString() const { return cookie_; }
    std::string getSplitTunnel() const { return split_tunnel_; }
    int32_t getExclRTEnabled() const { return exclusive_routing_; }

    sslvpn_conn_t *handle = nullptr;
    // Large (tens of KB), so kept off the object's own footprint.
    std::unique_ptr<sslvpn_conn_config_t> config;

private:
    std::string server_;
    std::string cookie_;
    std::string split_tunnel_;
    int32_t exclusive_routing_ = 0;
};

// Starts a connection for the object's agent with the page's cookie (no
// login of its own); see the .cpp for the steps. The plug-in runs one
// tunnel per process: while one runs, from any instance, a connect is
// refused.
void webtun_connect(const char *server, const char *cookie, const char *split_tunnel, int32_t exclusive_routing,
                    ScriptablePluginObject *object);
int32_t webtun_disconnect(SslVpn_Agent *agent);
// Whether a tunnel of this plug-in runs (one the library has not reported
// down), from any object; with a token, whether that object started it.
bool webtun_tunnel_running();
bool webtun_tunnel_running_for(uintptr_t object_token);
// The object that started the running tunnel is going away: the tunnel
// stops with it, so that nothing of it outlives the page that can watch
// and stop it.
void webtun_object_gone(uintptr_t object_token);
int32_t webtun_getstats(SslVpn_Agent *agent, _STATUS *status);

// The library's callback; user_data names the scripting object (see
// plugin.cpp: a token, not the object's address, so that a message for an
// object the browser has freed finds nothing).
void sslvpn_callback(sslvpn_conn_t *conn, gmsg_t *msg, void *user_data);
