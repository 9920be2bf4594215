// subproc's checks of its arguments, data, setting file and tool output.
#include "parse.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hvc::subproc;

namespace {

// Puts the program name in front so the caller's words sit at argv[1] onward, as on a real command
// line. The count passed excludes any terminating null, and none is appended. The parsed request
// and the reason are copied out only when the caller asks for them, so most callers check just the
// verdict.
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
        // v is compared only when the parse succeeds, so nothing is assumed about what a refused
        // text leaves in it.
        std::uint32_t v = 0;
        EXPECT_EQ(parse_ipv4(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // format_ipv4 turns the same value back into the dotted text, so the round trip holds for
    // 10.77.0.1.
    EXPECT_EQ(format_ipv4(0x0a4d0001), "10.77.0.1");
}

// A mask is valid only as a run of one-bits from the top followed by zeros, and the prefix is the
// length of that run: 0xffffff00 gives 24, and 0 gives 0. A gap, as in 0xff00ff00, or one-bits
// that do not start at the top, as in 0x00ffffff, gives -1.
TEST(SubprocParse, MaskPrefix)
{
    EXPECT_EQ(mask_prefix(0), 0);
    EXPECT_EQ(mask_prefix(0xffffffff), 32);
    EXPECT_EQ(mask_prefix(0xffffff00), 24);
    EXPECT_EQ(mask_prefix(0xfffffffe), 31);
    // A single top bit is the shortest non-empty prefix, 1.
    EXPECT_EQ(mask_prefix(0x80000000), 1);
    EXPECT_EQ(mask_prefix(0xff00ff00), -1);
    EXPECT_EQ(mask_prefix(0x00ffffff), -1);
    // Only bit 3 is clear, and that one gap is enough to refuse the mask.
    EXPECT_EQ(mask_prefix(0xfffffff7), -1);
}

TEST(SubprocParse, Hostname)
{
    // Labels are letters, digits and inner hyphens. A label may start with a digit, and upper case
    // is accepted.
    for (const char *good : {"corp.example", "a", "x-1.y2.z", "EXAMPLE.COM", "123.example"})
        EXPECT_TRUE(valid_hostname(good)) << good;
    // 64 characters is one more than the DNS limit of 63 for a single label.
    std::string long_label(64, 'a');
    std::string long_name;
    // Each label here is short, so only the total length, 257 characters, can be what refuses the
    // name.
    for (int i = 0; i < 64; ++i)
        long_name += "abc.";
    long_name += "x";  // 257 characters
    // Refused: an empty name, a hyphen at either end of a label, empty labels, a slash, space,
    // backtick, semicolon, underscore or newline, and a NUL. The NUL case is built with an
    // explicit length so that the byte stays in the string.
    for (std::string bad : {std::string(""), std::string("-x.com"), std::string("x-.com"), std::string("a..b"),
                            std::string(".a"), std::string("a."), std::string("a/b"), std::string("a b"),
                            std::string("x`id`"), std::string("a;b"), std::string("a_b"), long_label, long_name,
                            std::string("a\nb"), std::string("a\0b", 3)})
        EXPECT_FALSE(valid_hostname(bad)) << bad;
}

TEST(SubprocParse, GoodArguments)
{
    request r;
    // Command 0 (restore) takes no further argument.
    ASSERT_TRUE(args_ok({"0"}, &r));
    EXPECT_EQ(r.cmd, command::restore);
    ASSERT_TRUE(args_ok({"2", "198.51.100.7"}, &r));
    EXPECT_EQ(r.cmd, command::backup_route);
    EXPECT_EQ(r.server, 0xc6336407u);
    // Command 5 takes two numbers, stored as version and exclusive.
    ASSERT_TRUE(args_ok({"5", "1", "0"}, &r));
    EXPECT_EQ(r.cmd, command::start_pppd);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.exclusive, 0);
    // Command 1 takes the server address, the exclusive number and a DNS suffix.
    ASSERT_TRUE(args_ok({"1", "10.0.0.1", "1", "corp.example"}, &r));
    EXPECT_EQ(r.cmd, command::setup_network);
    EXPECT_EQ(r.exclusive, 1);
    EXPECT_EQ(r.dns_suffix, "corp.example");
    // 2147483647, INT_MAX, is still accepted as exclusive. A suffix of "0" leaves dns_suffix
    // empty.
    ASSERT_TRUE(args_ok({"1", "10.0.0.1", "2147483647", "0"}, &r));
    EXPECT_EQ(r.exclusive, 2147483647);
    EXPECT_EQ(r.dns_suffix, "");
    // Commands 6 and 7 take no arguments at all.
    ASSERT_TRUE(args_ok({"6"}, &r));
    EXPECT_EQ(r.cmd, command::backup_resolv);
    ASSERT_TRUE(args_ok({"7"}, &r));
    EXPECT_EQ(r.cmd, command::session_start);
}

TEST(SubprocParse, HostileArgumentsAreRefused)
{
    // At 300 characters, this is longer than any address or valid host name.
    std::string long_arg(300, 'a');
    // Each vector is one command line after the program name. They cover: no command, unknown
    // commands 3 and 9, numbers with a sign, a leading zero, a space or trailing characters, wrong
    // argument counts, shell and path text, out-of-range numbers (2147483648 is one past INT_MAX,
    // and 2 is refused as a version), and suffixes that would add a line to resolv.conf.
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
        // Brackets make empty and whitespace-only arguments visible in a failure message.
        for (auto a : c)
            shown += std::string("[") + a + "]";
        EXPECT_FALSE(args_ok(c, nullptr, &why)) << shown;
        // Every refusal must come with a reason made only of printable ASCII, so the reason can be
        // shown on a terminal without control bytes.
        EXPECT_FALSE(why.empty()) << shown;
        for (char ch : why)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "unprintable reason for " << shown;
    }
}

TEST(SubprocParse, DataLength)
{
    std::string why;
    // Only setup_network carries data, and any length from 0 up to max_data_length is accepted.
    EXPECT_TRUE(check_data_length(command::setup_network, 0, why));
    EXPECT_TRUE(check_data_length(command::setup_network, max_data_length, why));
    // One byte over the limit is refused. So are 2^64-1 and 2^63, which would turn negative if
    // stored in a signed 64-bit type, so these cases catch a check done on signed values.
    EXPECT_FALSE(check_data_length(command::setup_network, max_data_length + 1, why));
    EXPECT_FALSE(check_data_length(command::setup_network, static_cast<std::uint64_t>(-1), why));
    EXPECT_FALSE(check_data_length(command::setup_network, std::uint64_t(1) << 63, why));
    // Commands without data accept a length of exactly 0 and nothing else.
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
    // An empty list is valid and gives no items.
    ASSERT_TRUE(parse_split_list("", items, why));
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(parse_split_list("10.10.0.0/255.255.0.0,172.16.5.9/255.255.255.0,1.2.3.4/255.255.255.255",
                                 items, why))
        << why;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (route_item{0x0a0a0000, 16}));
    EXPECT_EQ(items[1], (route_item{0xac100500, 24}));  // host bits cleared
    EXPECT_EQ(items[2], (route_item{0x01020304, 32}));
    // A prefix below 32 is written as network/prefix, and a /32 as the bare address.
    EXPECT_EQ(route_destination(items[0].network, items[0].prefix), "10.10.0.0/16");
    EXPECT_EQ(route_destination(items[2].network, items[2].prefix), "1.2.3.4");
    ASSERT_TRUE(parse_split_list("0.0.0.0/0.0.0.0", items, why));
    EXPECT_EQ(route_destination(items[0].network, items[0].prefix), "default");

    // Bad lists: stray or doubled commas, prefix-length notation in place of a mask, a mask that
    // is not contiguous, a missing mask, trailing text, whitespace or a newline, a NUL, a doubled
    // slash, words in place of addresses, and text one byte longer than max_data_length.
    for (std::string bad : {std::string(","), std::string("10.0.0.0/255.0.0.0,"), std::string(",10.0.0.0/255.0.0.0"),
                            std::string("10.0.0.0/24"), std::string("10.0.0.0/255.0.255.0"),
                            std::string("10.0.0.0"), std::string("10.0.0.0/255.0.0.0;id"),
                            std::string("10.0.0.0/255.0.0.0 "), std::string("10.0.0.0 /255.0.0.0"),
                            std::string("10.0.0.0/255.0.0.0\n"), std::string("10.0.0.0/255.0.0.0\0x", 19),
                            std::string("abc/def"), std::string("10.0.0.0/255.0.0.0,,1.0.0.0/255.0.0.0"),
                            std::string("10.0.0.0//255.0.0.0"), std::string("../../etc/passwd"),
                            std::string(max_data_length + 1, '1')}) {
        // The vector holds one item before each call, so the test can see that a refused list
        // leaves the output exactly as it was and not partly filled.
        items = {route_item{1, 1}};
        EXPECT_FALSE(parse_split_list(bad, items, why)) << bad;
        EXPECT_EQ(items.size(), 1u) << "output touched for " << bad;
    }
}

TEST(SubprocParse, Config)
{
    config c;
    std::string why;
    // An empty setting file keeps the defaults, such as pppd at /usr/sbin/pppd.
    ASSERT_TRUE(parse_config("", c, why));
    EXPECT_EQ(c.pppd, "/usr/sbin/pppd");
    // Comment lines, blank lines and spaces around '=' and around the whole line are accepted.
    // pppd_options is split at spaces into separate words.
    ASSERT_TRUE(parse_config("# test\n\npppd = /opt/x/hvc_pppd\n  state_dir=/var/tmp/s  \n"
                             "pppd_dns_file = /run/dns\npppd_options = resolv-file /etc/ppp/resolv.conf\n",
                             c, why))
        << why;
    EXPECT_EQ(c.pppd, "/opt/x/hvc_pppd");
    EXPECT_EQ(c.state_dir, "/var/tmp/s");
    EXPECT_EQ(c.pppd_dns_file, "/run/dns");
    EXPECT_EQ(c.pppd_options, (std::vector<std::string>{"resolv-file", "/etc/ppp/resolv.conf"}));
    // Refused: a key without '=', a relative path, a path with a ".." or "." part or a space, a
    // key given twice, an unknown key, a state_dir of "/" or empty, and control bytes including
    // DEL.
    for (const char *bad : {"pppd\n", "pppd = relative/x\n", "pppd = /a/../b\n", "pppd = /a/./b\n",
                            "pppd = /a b\n", "pppd = /a\npppd = /b\n", "colour = /x\n", "state_dir = /\n",
                            "state_dir = \n", "pppd = /x\x01\n", "pppd_options = a\x7f\n"}) {
        // pppd is set before each call, so a refused file must leave the whole config unchanged
        // and not half applied.
        config keep;
        keep.pppd = "/kept";
        EXPECT_FALSE(parse_config(bad, keep, why)) << bad;
        EXPECT_EQ(keep.pppd, "/kept") << bad;
    }
}

// resolv.conf is edited: the tunnel's lines are added with marks, and its
// restore takes exactly those away, whatever else changed meanwhile.
TEST(SubprocParse, ResolvEditing)
{
    const std::vector<std::uint32_t> ns{0x0ac80035, 0x0ac80036};
    const std::string mark = "# hvcsslvpn: the next line is for the tunnel of user 65534\n";
    const std::string other_mark = "# hvcsslvpn: the next line is for the tunnel of user 65533\n";
    // The tunnel's name servers go in front of the existing lines, and its search line goes at the
    // end. When a search or domain line is in effect, its names follow the suffix without
    // repeating it: "search a corp.example" becomes "search corp.example a". A file without a
    // final newline gets one.
    struct edit {
        const char *name;
        std::string before;
        std::vector<std::uint32_t> servers;
        std::string suffix;
        std::string with;
    } edits[] = {
        {"servers and suffix", "nameserver 10.77.0.1\n", ns, "corp.example",
         mark + "nameserver 10.200.0.53\n" + mark + "nameserver 10.200.0.54\nnameserver 10.77.0.1\n" + mark +
             "search corp.example\n"},
        {"search names in effect stay behind the suffix",
         "domain home\nsearch a corp.example\noptions edns0\nnameserver 9.9.9.9", {0x0ac80035}, "corp.example",
         mark + "nameserver 10.200.0.53\ndomain home\nsearch a corp.example\noptions edns0\nnameserver 9.9.9.9\n" +
             mark + "search corp.example a\n"},
        {"the last of domain and search is in effect", "search a b\ndomain home\n", {}, "x.y",
         "search a b\ndomain home\n" + mark + "search x.y home\n"},
        {"empty file", "", {}, "x.y", mark + "search x.y\n"},
        {"no suffix, no search line", "# c\n", {0x0ac80035}, "", mark + "nameserver 10.200.0.53\n# c\n"},
    };
    for (const auto &e : edits) {
        std::vector<std::string> added;
        // added receives the lines that were inserted. The same vector is then passed to
        // resolv_without_tunnel.
        const std::string with = resolv_with_tunnel(e.before, 65534, e.servers, e.suffix, added);
        EXPECT_EQ(with, e.with) << e.name;
        // Every line that was there is there unchanged, in its order.
        EXPECT_EQ(resolv_without_tunnel(with, 65534, added), e.before.empty() || e.before.back() == '\n'
                                                                  ? e.before
                                                                  : e.before + "\n")
            << e.name;
        // Another user's restore takes none of them.
        EXPECT_EQ(resolv_without_tunnel(with, 65533, added), with) << e.name;
        // A file gets a mark only when something was added, so no servers and no suffix would mean
        // no user is listed.
        EXPECT_EQ(resolv_mark_users(with), e.servers.empty() && e.suffix.empty() ? std::vector<unsigned>{}
                                                                                 : std::vector<unsigned>{65534})
            << e.name;
    }
    // Lines the administrator added or changed meanwhile stay; another
    // tunnel's marked lines stay; only the marked lines that are still ours go.
    std::vector<std::string> added;
    // This builds the tunnel's file again, then changes it by hand the way an administrator or
    // another tunnel might.
    std::string with = resolv_with_tunnel("nameserver 10.77.0.1\n", 65534, ns, "corp.example", added);
    // Another user's marked line is put in front, and an unmarked name server is added at the end.
    std::string edited = other_mark + "nameserver 10.200.1.53\n" + with + "nameserver 10.77.0.99\n";
    edited.replace(edited.find("nameserver 10.200.0.54"), 22, "nameserver 10.200.0.99");
    bool kept = false;
    // The changed line stays even though its mark goes. The other user's mark and line, and the
    // administrator's line, stay as they are.
    EXPECT_EQ(resolv_without_tunnel(edited, 65534, added, &kept),
              other_mark + "nameserver 10.200.1.53\nnameserver 10.200.0.99\nnameserver 10.77.0.1\nnameserver "
                           "10.77.0.99\n");
    // kept is expected to be true here, because one line that followed our mark no longer matched
    // what was added and so was left in place.
    EXPECT_TRUE(kept);
    // The owner of each mark is listed: here both users.
    EXPECT_EQ(resolv_mark_users(edited), (std::vector<unsigned>{65533, 65534}));
    // A lone mark at the end, and a mark that is only like ours.
    EXPECT_EQ(resolv_without_tunnel("a\n" + mark, 65534, {}), "a\n");
    // A mark whose user part is not a number is not ours, so the line after it stays even though
    // it is listed as added.
    EXPECT_EQ(resolv_without_tunnel("# hvcsslvpn: the next line is for the tunnel of user x\nb\n", 65534, {"b"}),
              "# hvcsslvpn: the next line is for the tunnel of user x\nb\n");
}

TEST(SubprocParse, LinkReport)
{
    // This is the argument list pppd gives its ip-up program: interface, terminal, speed, local
    // address, remote address and ipparam, ending in a null as a real argv does.
    const char *good[] = {"subproc", "ppp0", "/dev/pts/3", "9600", "10.200.0.2", "10.200.0.1", "hvcsslvpn:65534:4321",
                          nullptr};
    link_report r;
    std::string why;
    // 7 counts the words without the null. The interface name given separately must match argv[1],
    // and the two DNS texts become nameservers.
    ASSERT_TRUE(parse_link_report(7, good, "ppp0", "10.200.0.53", "10.200.0.54", r, why)) << why;
    EXPECT_EQ(r.ifname, "ppp0");
    EXPECT_EQ(r.user, 65534u);
    EXPECT_EQ(r.pppd, 4321);
    EXPECT_EQ(r.nameservers, (std::vector<std::uint32_t>{0x0ac80035, 0x0ac80036}));
    // link_ipparam builds the same "hvcsslvpn:user:pid" text that parse_link_report reads back.
    EXPECT_EQ(link_ipparam(65534, 4321), "hvcsslvpn:65534:4321");
    // A null first DNS text and an empty second one give no name servers.
    ASSERT_TRUE(parse_link_report(7, good, "ppp0", nullptr, "", r, why)) << why;
    EXPECT_TRUE(r.nameservers.empty());

    // Refusals include too few words, an interface that differs from the one given or holds a
    // slash, a name server or address that is not an address, an ipparam of another form, a
    // missing or negative field, and a process id of 1.
    struct bad {
        const char *name;
        std::vector<const char *> argv;
        const char *ifname, *dns1;
    } bads[] = {
        {"six arguments", {"subproc", "ppp0", "/dev/pts/3", "9600", "10.200.0.2", "10.200.0.1"}, "ppp0", nullptr},
        {"interface not pppd's", {good, good + 7}, "ppp1", nullptr},
        {"interface with a slash", {"subproc", "../x", "t", "9600", "10.200.0.2", "10.200.0.1", good[6]}, "../x", nullptr},
        {"name server not an address", {good, good + 7}, "ppp0", "10.200.0.53; id"},
        {"address not an address", {"subproc", "ppp0", "t", "9600", "x", "10.200.0.1", good[6]}, "ppp0", nullptr},
        {"ipparam of another program", {"subproc", "ppp0", "t", "9600", "10.200.0.2", "10.200.0.1", "corp"}, "ppp0", nullptr},
        {"ipparam without pppd", {"subproc", "ppp0", "t", "9600", "10.200.0.2", "10.200.0.1", "hvcsslvpn:0:"}, "ppp0", nullptr},
        {"ipparam user negative", {"subproc", "ppp0", "t", "9600", "10.200.0.2", "10.200.0.1", "hvcsslvpn:-1:5"}, "ppp0", nullptr},
        {"ipparam pppd 1", {"subproc", "ppp0", "t", "9600", "10.200.0.2", "10.200.0.1", "hvcsslvpn:0:1"}, "ppp0", nullptr},
    };
    for (auto &b : bads) {
        // Each argv gets its terminating null here, and the count passed is its size minus one so
        // that the null is not counted.
        b.argv.push_back(nullptr);
        // why is cleared so that a reason left over from an earlier case cannot satisfy the check
        // below.
        why.clear();
        EXPECT_FALSE(parse_link_report(static_cast<int>(b.argv.size()) - 1, b.argv.data(), b.ifname, b.dns1, nullptr, r,
                                       why))
            << b.name;
        EXPECT_FALSE(why.empty()) << b.name;
    }
}

TEST(SubprocParse, RouteOverlap)
{
    // net records a parse failure and falls back to an empty ipv4_net, so a bad destination fails
    // the test without reading an empty optional.
    auto net = [](const char *d) {
        auto n = parse_route_destination(d);
        EXPECT_TRUE(n) << d;
        return n.value_or(ipv4_net{});
    };
    // "default" has prefix 0, and a bare address has prefix 32.
    EXPECT_EQ(net("default").prefix, 0);
    EXPECT_EQ(net("10.1.2.3").prefix, 32);
    EXPECT_EQ(net("10.1.0.0/16").network, 0x0a010000u);
    for (const char *bad : {"", "10.1.0.0/33", "10.1.0.0/", "x/8", "10.1.0.0/-1", "fe80::/64"})
        EXPECT_FALSE(parse_route_destination(bad)) << bad;
    EXPECT_TRUE(networks_overlap(net("default"), net("10.1.0.0/16")));
    EXPECT_TRUE(networks_overlap(net("10.1.0.0/16"), net("10.0.0.0/8")));
    EXPECT_TRUE(networks_overlap(net("10.1.2.3"), net("10.1.0.0/16")));
    EXPECT_FALSE(networks_overlap(net("10.2.0.0/16"), net("10.1.0.0/16")));
    // Two different host addresses do not overlap.
    EXPECT_FALSE(networks_overlap(net("10.200.0.1"), net("10.200.0.2")));
    EXPECT_TRUE(valid_ifname("ppp0"));
    // "0123456789abcdef" is 16 characters, one more than the 15 that fit in a Linux interface name
    // with its terminating NUL.
    for (const char *bad : {"", "..", "a/b", "a b", "0123456789abcdef"})
        EXPECT_FALSE(valid_ifname(bad)) << bad;
}

TEST(SubprocParse, RouteLines)
{
    // The key keeps the words that identify the route but drops the trailing "linkdown" flag and
    // space. The same route then gets the same key whether its link is up or down.
    auto r = parse_route_line("10.77.0.0/24 dev veth0 proto kernel scope link src 10.77.0.2 linkdown ");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "10.77.0.0/24 dev veth0 proto kernel scope link src 10.77.0.2");
    EXPECT_EQ(r->dest, "10.77.0.0/24");
    EXPECT_EQ(r->devs, (std::vector<std::string>{"veth0"}));
    EXPECT_FALSE(r->has_gateway);
    // "scope link" sets link_scope. The line starts with a destination and not a route type, so
    // the route is plain.
    EXPECT_TRUE(r->link_scope);
    EXPECT_TRUE(r->plain);

    r = parse_route_line("default via 10.77.0.1 dev veth0 metric 100");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dest, "default");
    EXPECT_TRUE(r->has_gateway);

    // A typed route such as "unreachable" is not plain, and its destination is the word after the
    // type.
    r = parse_route_line("unreachable 10.9.0.0/16 metric 5");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->plain);
    EXPECT_EQ(r->dest, "10.9.0.0/16");

    // This is a multipath route as ip prints it, with each nexthop after a backslash and a tab.
    // Every nexthop's device is collected, a via makes it a gateway route, and the key has no
    // backslash left.
    r = parse_route_line("default proto static metric 100 \\\tnexthop via 10.0.0.1 dev a weight 1 "
                         "\\\tnexthop via 10.0.1.1 dev b weight 1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->has_gateway);
    EXPECT_EQ(r->devs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->key.find('\\'), std::string::npos);

    // Text that is only blanks, and a type with no destination after it, give no route.
    EXPECT_FALSE(parse_route_line("   "));
    EXPECT_FALSE(parse_route_line("unreachable"));
    // Empty lines are skipped, so three lines give two routes.
    EXPECT_EQ(parse_route_table("a dev x\n\nb dev y\n").size(), 2u);
}

TEST(SubprocParse, RouteGet)
{
    // From "ip route get" output, via and dev are picked out. The trailing backslash and "cache"
    // line are accepted.
    auto g = parse_route_get("198.51.100.7 via 10.77.0.1 dev veth0 src 10.77.0.2 uid 0 \\    cache \n");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->local);
    EXPECT_EQ(g->via, "10.77.0.1");
    EXPECT_EQ(g->dev, "veth0");
    g = parse_route_get("10.77.0.1 dev veth0 src 10.77.0.2 uid 0");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->via, "");
    EXPECT_EQ(g->dev, "veth0");
    // A "local" prefix marks a route to this machine itself.
    g = parse_route_get("local 127.0.0.1 dev lo src 127.0.0.1 uid 0");
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->local);
    // An unreachable answer, empty text and a via that is not an address give nothing.
    EXPECT_FALSE(parse_route_get("unreachable 10.0.0.1 uid 0"));
    EXPECT_FALSE(parse_route_get(""));
    EXPECT_FALSE(parse_route_get("1.2.3.4 via x dev y"));
}

// Words that contain whitespace, '#', quotes or a backslash, or are empty, are refused, since in
// an ip batch line such characters split or quote words or start a comment.
TEST(SubprocParse, BatchSafe)
{
    for (const char *ok : {"route", "10.0.0.0/8", "veth0", "br-1a2b", "eth0.100", "fe80::1", "dev@x"})
        EXPECT_TRUE(batch_safe(ok)) << ok;
    for (const char *bad : {"", "a b", "a#b", "\"x\"", "a\\b", "'", "a\nb", "a\tb"})
        EXPECT_FALSE(batch_safe(bad)) << bad;
}
