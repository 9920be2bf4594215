// subproc's checks of its arguments, data, setting file and tool output.
#include "parse.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hvc::subproc;

namespace {

bool args_ok(std::vector<const char *> v, request *out = nullptr, std::string *why_out = nullptr)
{
    v.insert(v.begin(), "subproc");
    request r;
    std::string why;
    bool ok = parse_args(static_cast<int>(v.size()), v.data(), r, why);
    if (out)
        *out = r;
    if (why_out)
        *why_out = why;
    return ok;
}

}  // namespace

TEST(SubprocParse, Ipv4)
{
    struct {
        const char *text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"0.0.0.0", true, 0},
        {"10.77.0.1", true, 0x0a4d0001},
        {"255.255.255.255", true, 0xffffffff},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"01.2.3.4", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.", false, 0},
        {"-1.2.3.4", false, 0},
        {"1.2.3.4/24", false, 0},
        {"0x1.2.3.4", false, 0},
        {"1234.1.1.1", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        std::uint32_t v = 0;
        EXPECT_EQ(parse_ipv4(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    EXPECT_EQ(format_ipv4(0x0a4d0001), "10.77.0.1");
}

TEST(SubprocParse, MaskPrefix)
{
    EXPECT_EQ(mask_prefix(0), 0);
    EXPECT_EQ(mask_prefix(0xffffffff), 32);
    EXPECT_EQ(mask_prefix(0xffffff00), 24);
    EXPECT_EQ(mask_prefix(0xfffffffe), 31);
    EXPECT_EQ(mask_prefix(0x80000000), 1);
    EXPECT_EQ(mask_prefix(0xff00ff00), -1);
    EXPECT_EQ(mask_prefix(0x00ffffff), -1);
    EXPECT_EQ(mask_prefix(0xfffffff7), -1);
}

TEST(SubprocParse, Hostname)
{
    for (const char *good : {"corp.example", "a", "x-1.y2.z", "EXAMPLE.COM", "123.example"})
        EXPECT_TRUE(valid_hostname(good)) << good;
    std::string long_label(64, 'a');
    std::string long_name;
    for (int i = 0; i < 64; ++i)
        long_name += "abc.";
    long_name += "x";  // 257 characters
    for (std::string bad : {std::string(""), std::string("-x.com"), std::string("x-.com"), std::string("a..b"),
                            std::string(".a"), std::string("a."), std::string("a/b"), std::string("a b"),
                            std::string("x`id`"), std::string("a;b"), std::string("a_b"), long_label, long_name,
                            std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(valid_hostname(bad)) << bad;
}

TEST(SubprocParse, GoodArguments)
{
    request r;
    ASSERT_TRUE(args_ok({"0"}, &r));
    EXPECT_EQ(r.cmd, command::restore);
    ASSERT_TRUE(args_ok({"2", "198.51.100.7"}, &r));
    EXPECT_EQ(r.cmd, command::backup_route);
    EXPECT_EQ(r.server, 0xc6336407u);
    ASSERT_TRUE(args_ok({"5", "1", "0"}, &r));
    EXPECT_EQ(r.cmd, command::start_pppd);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.exclusive, 0);
    ASSERT_TRUE(args_ok({"1", "10.0.0.1", "1", "corp.example"}, &r));
    EXPECT_EQ(r.cmd, command::setup_network);
    EXPECT_EQ(r.exclusive, 1);
    EXPECT_EQ(r.dns_suffix, "corp.example");
    ASSERT_TRUE(args_ok({"1", "10.0.0.1", "2147483647", "0"}, &r));
    EXPECT_EQ(r.exclusive, 2147483647);
    EXPECT_EQ(r.dns_suffix, "");
    ASSERT_TRUE(args_ok({"6"}, &r));
    EXPECT_EQ(r.cmd, command::backup_resolv);
    ASSERT_TRUE(args_ok({"7"}, &r));
    EXPECT_EQ(r.cmd, command::session_start);
}

TEST(SubprocParse, HostileArgumentsAreRefused)
{
    std::string long_arg(300, 'a');
    std::vector<std::vector<const char *>> cases = {
        {},
        {""},
        {"3"},
        {"9"},
        {"-1"},
        {"01"},
        {"1x"},
        {" 2", "10.0.0.1"},
        {"2;reboot", "10.0.0.1"},
        {"0", "extra"},
        {"6", "x"},
        {"7", "/tmp/x"},
        {"2"},
        {"2", "10.0.0.1", "10.0.0.2"},
        {"2", "10.0.0.1; rm -rf /"},
        {"2", "$(id)"},
        {"2", "../../etc/passwd"},
        {"2", "/etc/resolv.conf"},
        {"2", "256.1.1.1"},
        {"2", "10.0.0.1\n"},
        {"2", "example.com"},
        {"2", long_arg.c_str()},
        {"5", "2", "0"},
        {"5", "-1", "0"},
        {"5", "0", "-1"},
        {"5", "0", "1e3"},
        {"5", "0", "0x10"},
        {"5", "0", "99999999999"},
        {"5", "0", "2147483648"},
        {"5", "0"},
        {"1", "10.0.0.1", "0"},
        {"1", "10.0.0.1", "+1", "0"},
        {"1", "10.0.0.1", " 1", "0"},
        {"1", "10.0.0.1", "007", "0"},
        {"1", "10.0.0.1", "1", ""},
        {"1", "10.0.0.1", "1", "a/b"},
        {"1", "10.0.0.1", "1", "../x"},
        {"1", "10.0.0.1", "1", "-x.com"},
        {"1", "10.0.0.1", "1", "x`id`"},
        {"1", "10.0.0.1", "1", "a;b"},
        {"1", "10.0.0.1", "1", "a b"},
        {"1", "10.0.0.1", "1", "a\nnameserver 6.6.6.6"},
        {"1", "10.0.0.1", "1", long_arg.c_str()},
        {"1", "x", "1", "0"},
    };
    for (const auto &c : cases) {
        std::string why;
        std::string shown;
        for (auto a : c)
            shown += std::string("[") + a + "]";
        EXPECT_FALSE(args_ok(c, nullptr, &why)) << shown;
        EXPECT_FALSE(why.empty()) << shown;
        for (char ch : why)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "unprintable reason for " << shown;
    }
}

TEST(SubprocParse, DataLength)
{
    std::string why;
    EXPECT_TRUE(check_data_length(command::setup_network, 0, why));
    EXPECT_TRUE(check_data_length(command::setup_network, max_data_length, why));
    EXPECT_FALSE(check_data_length(command::setup_network, max_data_length + 1, why));
    EXPECT_FALSE(check_data_length(command::setup_network, static_cast<std::uint64_t>(-1), why));
    EXPECT_FALSE(check_data_length(command::setup_network, std::uint64_t(1) << 63, why));
    for (command c : {command::restore, command::backup_route, command::backup_resolv, command::session_start}) {
        EXPECT_TRUE(check_data_length(c, 0, why));
        EXPECT_FALSE(check_data_length(c, 1, why));
        EXPECT_FALSE(check_data_length(c, static_cast<std::uint64_t>(-1), why));
    }
}

TEST(SubprocParse, SplitList)
{
    std::vector<route_item> items;
    std::string why;
    ASSERT_TRUE(parse_split_list("", items, why));
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(parse_split_list("10.10.0.0/255.255.0.0,172.16.5.9/255.255.255.0,1.2.3.4/255.255.255.255",
                                 items, why))
        << why;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (route_item{0x0a0a0000, 16}));
    EXPECT_EQ(items[1], (route_item{0xac100500, 24}));  // host bits cleared
    EXPECT_EQ(items[2], (route_item{0x01020304, 32}));
    EXPECT_EQ(route_destination(items[0].network, items[0].prefix), "10.10.0.0/16");
    EXPECT_EQ(route_destination(items[2].network, items[2].prefix), "1.2.3.4");
    ASSERT_TRUE(parse_split_list("0.0.0.0/0.0.0.0", items, why));
    EXPECT_EQ(route_destination(items[0].network, items[0].prefix), "default");

    for (std::string bad : {std::string(","), std::string("10.0.0.0/255.0.0.0,"), std::string(",10.0.0.0/255.0.0.0"),
                            std::string("10.0.0.0/24"), std::string("10.0.0.0/255.0.255.0"),
                            std::string("10.0.0.0"), std::string("10.0.0.0/255.0.0.0;id"),
                            std::string("10.0.0.0/255.0.0.0 "), std::string("10.0.0.0 /255.0.0.0"),
                            std::string("10.0.0.0/255.0.0.0\n"), std::string("10.0.0.0/255.0.0.0\0x", 19),
                            std::string("abc/def"), std::string("10.0.0.0/255.0.0.0,,1.0.0.0/255.0.0.0"),
                            std::string("10.0.0.0//255.0.0.0"), std::string("../../etc/passwd"),
                            std::string(max_data_length + 1, '1')}) {
        items = {route_item{1, 1}};
        EXPECT_FALSE(parse_split_list(bad, items, why)) << bad;
        EXPECT_EQ(items.size(), 1u) << "output touched for " << bad;
    }
}

TEST(SubprocParse, Config)
{
    config c;
    std::string why;
    ASSERT_TRUE(parse_config("", c, why));
    EXPECT_EQ(c.pppd, "/usr/sbin/pppd");
    ASSERT_TRUE(parse_config("# test\n\npppd = /opt/x/hvc_pppd\n  state_dir=/var/tmp/s  \n"
                             "pppd_dns_file = /run/dns\npppd_options = resolv-file /etc/ppp/resolv.conf\n",
                             c, why))
        << why;
    EXPECT_EQ(c.pppd, "/opt/x/hvc_pppd");
    EXPECT_EQ(c.state_dir, "/var/tmp/s");
    EXPECT_EQ(c.pppd_dns_file, "/run/dns");
    EXPECT_EQ(c.pppd_options, (std::vector<std::string>{"resolv-file", "/etc/ppp/resolv.conf"}));
    for (const char *bad : {"pppd\n", "pppd = relative/x\n", "pppd = /a/../b\n", "pppd = /a/./b\n",
                            "pppd = /a b\n", "pppd = /a\npppd = /b\n", "colour = /x\n", "state_dir = /\n",
                            "state_dir = \n", "pppd = /x\x01\n", "pppd_options = a\x7f\n"}) {
        config keep;
        keep.pppd = "/kept";
        EXPECT_FALSE(parse_config(bad, keep, why)) << bad;
        EXPECT_EQ(keep.pppd, "/kept") << bad;
    }
}

TEST(SubprocParse, Nameservers)
{
    EXPECT_EQ(parse_nameservers("nameserver 10.200.0.53\nnameserver 10.200.0.54\n"),
              (std::vector<std::uint32_t>{0x0ac80035, 0x0ac80036}));
    EXPECT_EQ(parse_nameservers("# x\nnameserver  1.1.1.1 \nnameserver bad\nsearch x\nnameserver 1.1.1.1\n"
                                "nameserver 2.2.2.2\nnameserver 3.3.3.3\nnameserver 4.4.4.4"),
              (std::vector<std::uint32_t>{0x01010101, 0x02020202, 0x03030303}));
    EXPECT_TRUE(parse_nameservers("nameserver 1.1.1.1;id\nnameserver\n").empty());
}

TEST(SubprocParse, TunnelResolvConf)
{
    std::vector<std::uint32_t> ns{0x0ac80035};
    EXPECT_EQ(tunnel_resolv_conf("nameserver 10.77.0.1\n", ns, "corp.example"),
              "search corp.example\nnameserver 10.200.0.53\nnameserver 10.77.0.1\n");
    EXPECT_EQ(tunnel_resolv_conf("domain home\nsearch a corp.example\noptions edns0\nnameserver 9.9.9.9", ns,
                                 "corp.example"),
              "search corp.example home a\nnameserver 10.200.0.53\noptions edns0\nnameserver 9.9.9.9\n");
    EXPECT_EQ(tunnel_resolv_conf("", {}, "x.y"), "search x.y\n");
    EXPECT_EQ(tunnel_resolv_conf("# c\n", ns, ""), "nameserver 10.200.0.53\n# c\n");
}

TEST(SubprocParse, RouteLines)
{
    auto r = parse_route_line("10.77.0.0/24 dev veth0 proto kernel scope link src 10.77.0.2 linkdown ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "10.77.0.0/24 dev veth0 proto kernel scope link src 10.77.0.2");
    EXPECT_EQ(r->dest, "10.77.0.0/24");
    EXPECT_EQ(r->devs, (std::vector<std::string>{"veth0"}));
    EXPECT_FALSE(r->has_gateway);
    EXPECT_TRUE(r->link_scope);
    EXPECT_TRUE(r->plain);

    r = parse_route_line("default via 10.77.0.1 dev veth0 metric 100");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dest, "default");
    EXPECT_TRUE(r->has_gateway);

    r = parse_route_line("unreachable 10.9.0.0/16 metric 5");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->plain);
    EXPECT_EQ(r->dest, "10.9.0.0/16");

    r = parse_route_line("default proto static metric 100 \\\tnexthop via 10.0.0.1 dev a weight 1 "
                         "\\\tnexthop via 10.0.1.1 dev b weight 1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_gateway);
    EXPECT_EQ(r->devs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->key.find('\\'), std::string::npos);

    EXPECT_FALSE(parse_route_line("   "));
    EXPECT_FALSE(parse_route_line("unreachable"));
    EXPECT_EQ(parse_route_table("a dev x\n\nb dev y\n").size(), 2u);
}

TEST(SubprocParse, RouteGet)
{
    auto g = parse_route_get("198.51.100.7 via 10.77.0.1 dev veth0 src 10.77.0.2 uid 0 \\    cache \n");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->local);
    EXPECT_EQ(g->via, "10.77.0.1");
    EXPECT_EQ(g->dev, "veth0");
    g = parse_route_get("10.77.0.1 dev veth0 src 10.77.0.2 uid 0");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->via, "");
    EXPECT_EQ(g->dev, "veth0");
    g = parse_route_get("local 127.0.0.1 dev lo src 127.0.0.1 uid 0");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->local);
    EXPECT_FALSE(parse_route_get("unreachable 10.0.0.1 uid 0"));
    EXPECT_FALSE(parse_route_get(""));
    EXPECT_FALSE(parse_route_get("1.2.3.4 via x dev y"));
}

TEST(SubprocParse, BatchSafe)
{
    for (const char *ok : {"route", "10.0.0.0/8", "veth0", "br-1a2b", "eth0.100", "fe80::1", "dev@x"})
        EXPECT_TRUE(batch_safe(ok)) << ok;
    for (const char *bad : {"", "a b", "a#b", "\"x\"", "a\\b", "'", "a\nb", "a\tb"})
        EXPECT_FALSE(batch_safe(bad)) << bad;
}
