// Command line of hvc_testgw and the run's settings.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testgw {

struct Config {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 0;
    std::string port_file;
    std::string cert;
    std::string key;
    std::string client_ca;
    std::string log_path;
    std::set<std::string, std::less<>> scenarios;

    std::string user = "demo";
    std::string password = "demo-pass";
    std::string realm;
    std::string token = "123456";
    std::string next_token;
    std::string cookie;

    int tunnel_version = 1;
    std::string tunnel_addr;
    std::string tunnel_text;
    int exclusive = 0;

    std::string dns_suffix = "corp.example.test";
    std::string split = "10.77.0.0/255.255.255.0,192.168.77.0/255.255.255.0";
    std::string client_config = "save-password='on' keep-alive='off' auto-connect='on'";

    std::string fault_path = "/remote/logincheck";
    unsigned fault_count = 0;
    unsigned fault_delay_ms = 0;
    unsigned flood_ms = 3000;

    std::string ppp = "server";
    std::string tun = "none";
    std::string ppp_local = "10.200.0.1";
    std::string ppp_client = "10.200.0.2";
    std::vector<std::string> ppp_dns = {"10.200.0.53"};
    std::string pppd_program = "/usr/sbin/pppd";
    std::string pppd_log;
    bool log_frames = false;

    bool has(std::string_view scenario) const { return scenarios.find(scenario) != scenarios.end(); }
};

// Fills `config` from the command line. Returns false with a message in
// `error` for anything it does not accept (unknown option or scenario,
// missing value, bad number).
bool parse_options(int argc, char **argv, Config &config, std::string &error);

// The usage text with every option and scenario.
std::string usage_text();

} // namespace testgw
