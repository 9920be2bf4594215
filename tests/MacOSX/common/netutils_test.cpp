// Network utilities: address texts and masks, the settings store of network
// services, and (as root, in a network namespace of the test's own) routes,
// route splitting, interface addresses and the neighbour tables.
#include "common/macos_net_utils.h"
#include "support/command.h"
#include "support/mac_root.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc::test::run_command;

// Parses dotted IPv4 text into the 32-bit value inet_pton stores, in network byte order. Text it
// cannot parse is recorded as a test failure and yields 0, so later comparisons fail visibly.
uint32_t ip4(const char *text)
{
    uint32_t a = 0;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a;
}

// Builds an IPv4 address in the mac_sockaddr_in layout. The length byte holds the struct size and
// the family is MAC_AF_INET; the functions under test read both before the address bytes.
mac_sockaddr_in sin4(const char *text)
{
    mac_sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = MAC_AF_INET;
    s.sin_addr = ip4(text);
    return s;
}

// Same as sin4 for IPv6: length byte, MAC_AF_INET6 family and the 16 address bytes. The scope id
// stays 0 unless a test sets it.
mac_sockaddr_in6 sin6(const char *text)
{
    mac_sockaddr_in6 s{};
    s.sin6_len = sizeof s;
    s.sin6_family = MAC_AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, s.sin6_addr), 1) << text;
    return s;
}

// Lets any of the address structs be passed where the functions take a generic mac_sockaddr. The
// struct must outlive the returned pointer.
const mac_sockaddr *sa(const void *p) { return static_cast<const mac_sockaddr *>(p); }

// ---- masks, texts, socket addresses ----

TEST(NetMasks, Ipv6MaskOfPrefixAndBack)
{
    uint8_t m[16];
    // net_masklen2ip6 fills 16 bytes with leading one bits and returns 0. For 64 the first 8 bytes
    // are 0xff and the rest 0. For 65, byte 8 becomes 0x80; for 127, the last byte is 0xfe.
    ASSERT_EQ(net_masklen2ip6(64, m), 0);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(m[i], i < 8 ? 0xff : 0x00) << i;
    ASSERT_EQ(net_masklen2ip6(65, m), 0);
    EXPECT_EQ(m[8], 0x80);
    EXPECT_EQ(m[9], 0x00);
    ASSERT_EQ(net_masklen2ip6(127, m), 0);
    EXPECT_EQ(m[15], 0xfe);
    // A null output buffer is refused with -1 before any prefix is handled.
    EXPECT_EQ(net_masklen2ip6(3, nullptr), -1);
    // A round trip over every prefix from 0 to 128, both ends included. net_ip6_masklen must count
    // back exactly the ones that net_masklen2ip6 wrote.
    for (int p = 0; p <= 128; ++p) {
        ASSERT_EQ(net_masklen2ip6(p, m), 0);
        EXPECT_EQ(net_ip6_masklen(m), p);
    }
}

TEST(NetAddresses, FamilyAndStorageOfTexts)
{
    struct row {
        const char *text;
        int family;
    } rows[] = {{"10.0.0.1", 2}, {"::1", 30}, {"fe80::1:2", 30}, {"gateway.example", 0}, {"10.0.0", 0}, {"", 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(net_getaddrfamily(r.text), r.family) << r.text;
        mac_sockaddr_storage ss{};
        int rc = net_get_addrstorage(r.text, &ss);
        // net_get_addrstorage returns 0 for a literal address and -2 for other text. The stored
        // length is 16 for the IPv4 layout and 28 for IPv6.
        EXPECT_EQ(rc, r.family ? 0 : -2) << r.text;
        if (r.family) {
            EXPECT_EQ(ss.ss_family, r.family);
            EXPECT_EQ(ss.ss_len, r.family == 2 ? 16 : 28);
        }
    }
    // Null input gives family 0, while the storage call reports it as -1, so null is told apart
    // from unparsable text (-2).
    EXPECT_EQ(net_getaddrfamily(nullptr), 0);
    EXPECT_EQ(net_get_addrstorage(nullptr, nullptr), -1);
    mac_sockaddr_storage ss{};
    ASSERT_EQ(net_get_addrstorage("192.0.2.7", &ss), 0);
    // The IPv4 bytes land in sin_addr once the storage is viewed as mac_sockaddr_in.
    EXPECT_EQ(reinterpret_cast<mac_sockaddr_in *>(&ss)->sin_addr, ip4("192.0.2.7"));
}

TEST(NetAddresses, CompareSocketAddresses)
{
    auto a4 = sin4("10.0.0.1"), b4 = sin4("10.0.0.2");
    auto a6 = sin6("2001:db8::1"), b6 = sin6("2001:db8::2");
    mac_sockaddr_dl l1{}, l2{};
    l1.sdl_family = l2.sdl_family = MAC_AF_LINK;
    // net_cmp_sockaddr returns 0 for equal addresses. Two different IPv4 addresses give 1 in
    // either order, while IPv6 gives a signed order. Mixed families give -2, a null pointer -1,
    // and two link-layer addresses give 1 even when both are zeroed.
    EXPECT_EQ(net_cmp_sockaddr(sa(&a4), sa(&a4)), 0);
    EXPECT_EQ(net_cmp_sockaddr(sa(&a4), sa(&b4)), 1);
    EXPECT_EQ(net_cmp_sockaddr(sa(&a6), sa(&a6)), 0);
    EXPECT_LT(net_cmp_sockaddr(sa(&a6), sa(&b6)), 0);
    EXPECT_GT(net_cmp_sockaddr(sa(&b6), sa(&a6)), 0);
    EXPECT_EQ(net_cmp_sockaddr(sa(&a4), sa(&a6)), -2);
    EXPECT_EQ(net_cmp_sockaddr(nullptr, sa(&a4)), -1);
    EXPECT_EQ(net_cmp_sockaddr(sa(&l1), sa(&l2)), 1);
}

TEST(NetAddresses, TextOfSocketAddresses)
{
    // sockaddr_to_string writes into the caller's buffer and returns it, so the result can be
    // compared directly.
    char buf[64];
    auto a4 = sin4("192.0.2.9");
    EXPECT_STREQ(sockaddr_to_string(sa(&a4), buf, sizeof buf), "192.0.2.9");
    auto a6 = sin6("fe80::1");
    // The scope id is taken from the loopback's index, so the text gains a "%lo" suffix. The
    // ASSERT stops the test on a host with no interface named lo.
    a6.sin6_scope_id = if_nametoindex("lo");
    ASSERT_NE(a6.sin6_scope_id, 0u);
    EXPECT_STREQ(sockaddr_to_string(sa(&a6), buf, sizeof buf), "fe80::1%lo");
    char small[20];  // room for the address, not for 16 more characters
    // When the buffer cannot hold the scope suffix, the suffix is dropped and the plain address is
    // still returned.
    EXPECT_STREQ(sockaddr_to_string(sa(&a6), small, sizeof small), "fe80::1");
    mac_sockaddr other{};
    other.sa_len = 16;
    other.sa_family = 7;
    // A family the function does not know yields a text naming that family number instead of an
    // address.
    EXPECT_STREQ(sockaddr_to_string(&other, buf, sizeof buf), "unexpected address family 7");
    mac_sockaddr_dl link{};
    link.sdl_len = sizeof link;
    link.sdl_family = MAC_AF_LINK;
    link.sdl_nlen = 2;
    link.sdl_alen = 6;
    // With sdl_nlen 2 and sdl_alen 6, the first two data bytes are the interface name and are
    // skipped. The next six are printed as colon-separated hex.
    std::memcpy(link.sdl_data, "e0\x02\x00\x00\x00\x00\x05", 8);
    EXPECT_STREQ(sockaddr_to_string(sa(&link), buf, sizeof buf), "02:00:00:00:00:05");
}

TEST(NetAddresses, ResolveHostName)
{
    char out[64] = {};
    // A literal address comes back unchanged. localhost may resolve to either loopback form,
    // depending on the host's resolver.
    ASSERT_EQ(net_resolve_hostname_ipv4("127.0.0.1", out, sizeof out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
    ASSERT_EQ(net_resolve_hostname_ipv4("localhost", out, sizeof out), 0);
    EXPECT_TRUE(std::string(out) == "127.0.0.1" || std::string(out) == "::1") << out;
    // A name under the reserved .invalid domain never resolves; it, a null name and a null output
    // buffer all give -1.
    EXPECT_EQ(net_resolve_hostname_ipv4("no-such-host.invalid", out, sizeof out), -1);
    EXPECT_EQ(net_resolve_hostname_ipv4(nullptr, out, sizeof out), -1);
    EXPECT_EQ(net_resolve_hostname_ipv4("localhost", nullptr, 10), -1);
}

TEST(NetRoutingMessages, AddressesOfAMessage)
{
    // destination, an empty netmask (takes 4 bytes), an interface address
    alignas(4) unsigned char buf[64] = {};
    auto dst = sin4("10.0.0.0");
    auto ifa = sin4("10.0.0.5");
    std::memcpy(buf, &dst, 16);
    std::memcpy(buf + 20, &ifa, 16);
    const mac_sockaddr *out[8];
    // Bit i of the mask selects slot i of the eight output slots, so 0x1, 0x4 and 0x20 fill slots
    // 0, 2 and 5. Each present address starts where the previous one ends: the destination at 0
    // (16 bytes), the netmask at 16, the interface address at 20.
    new_get_rtaddrs(0x1 | 0x4 | 0x20, sa(buf), out);
    EXPECT_EQ(out[0], sa(buf));
    // out was never initialised, so the null checks here and at slot 7 show that every unselected
    // slot is written as null.
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], sa(buf + 16));
    EXPECT_EQ(out[5], sa(buf + 20));
    EXPECT_EQ(out[7], nullptr);
}

// ---- settings store of network services ----

class NetServiceSettings : public ::testing::Test {
protected:
    // Private directory acting as the root: root.path maps a macOS path under it, so the store
    // lands beneath it too.
    hvc::test::MacRoot root;
    // Each store key maps to a .plist file under this folder.
    const std::string store = "/Library/Preferences/SystemConfiguration/dynamic-store";

    // Writes a key as an XML plist whose top-level dictionary holds body. key_path is given
    // without the .plist suffix.
    void write_plist(const std::string &key_path, const std::string &body)
    {
        root.write(store + "/" + key_path + ".plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
                       "</dict>\n</plist>\n");
    }
    // Names the primary service of one family entity ("IPv4" or "IPv6") through PrimaryService
    // under State/Network/Global. Calls made with a null service id resolve through this.
    void set_primary(const char *family_entity, const char *service)
    {
        write_plist(std::string("State/Network/Global/") + family_entity,
                    std::string("<key>PrimaryService</key><string>") + service + "</string>\n");
    }
};

// Flattens a text array for comparison. Absent entries show as "<null>", so their positions stay
// visible.
std::vector<std::string> texts(const net_text_array_t &a)
{
    std::vector<std::string> out;
    for (const auto &t : a.items)
        out.push_back(t.value_or("<null>"));
    return out;
}

TEST_F(NetServiceSettings, PublishAndReadNameServersOfThePrimaryService)
{
    set_primary("IPv4", "SVC4");
    set_primary("IPv6", "SVC6");
    net_text_array_t dns{{"10.0.0.53", "10.0.0.54"}};
    // A null service id publishes to the family's primary service: SVC4 for family 2, SVC6 for
    // family 30. The third argument picks the domain; 1 is the Setup domain, as the -5 read below
    // shows.
    ASSERT_EQ(net_publish_dns(2, nullptr, 0, &dns), 0);
    net_text_array_t dns6{{"2001:db8::53"}};
    ASSERT_EQ(net_publish_dns(30, nullptr, 1, &dns6), 0);

    net_text_array_t got;
    // Reading SVC4 by name in domain 0 finds what was published through the primary lookup, so
    // both ways reach the same entity.
    ASSERT_EQ(net_get_dns(2, "SVC4", 0, &got), 0);
    EXPECT_EQ(texts(got), (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
    ASSERT_EQ(net_get_dns(30, nullptr, 1, &got), 0);
    EXPECT_EQ(texts(got), (std::vector<std::string>{"2001:db8::53"}));
    // The Setup domain's entity of SVC4 was never written.
    EXPECT_EQ(net_get_dns(2, nullptr, 1, &got), -5);

    // WINS shares the SMB entity with the SMB settings and keeps them.
    net_text_array_t info{{"HOST1", std::nullopt, "Hybrid"}};
    // SMB info is positional: the name, an absent second slot and the node type. The absent slot
    // must survive the WINS write below.
    ASSERT_EQ(set_SMB_info(2, nullptr, 0, &info), 0);
    net_text_array_t wins{{"10.0.0.99"}};
    // Publishing WINS and then reading the SMB info back shows the write merged into the shared
    // entity rather than replacing it.
    ASSERT_EQ(net_publish_wins(2, nullptr, 0, &wins), 0);
    ASSERT_EQ(net_get_wins(2, nullptr, 0, &got), 0);
    EXPECT_EQ(texts(got), (std::vector<std::string>{"10.0.0.99"}));
    net_text_array_t smb;
    ASSERT_EQ(get_SMB_info(2, nullptr, 0, &smb), 0);
    EXPECT_EQ(texts(smb), (std::vector<std::string>{"HOST1", "<null>", "Hybrid"}));
}

TEST_F(NetServiceSettings, SmbInfoOnlyWhenOneValueIsPresent)
{
    // An SMB entity holding only WINSAddresses makes get_SMB_info return 0 without touching the
    // output array.
    write_plist("State/Network/Service/S1/SMB", "<key>WINSAddresses</key><array><string>1.2.3.4</string></array>\n");
    net_text_array_t smb{{"untouched"}};
    ASSERT_EQ(get_SMB_info(2, "S1", 0, &smb), 0);
    EXPECT_EQ(texts(smb), (std::vector<std::string>{"untouched"}));
    // With one SMB value present the array is rebuilt with three slots, missing ones null. The
    // integer node type comes back as the text "8".
    write_plist("State/Network/Service/S1/SMB", "<key>NetBIOSNodeType</key><integer>8</integer>\n");
    ASSERT_EQ(get_SMB_info(2, "S1", 0, &smb), 0);
    EXPECT_EQ(texts(smb), (std::vector<std::string>{"<null>", "<null>", "8"}));
}

TEST_F(NetServiceSettings, DhcpServerOption)
{
    set_primary("IPv4", "S1");
    write_plist("State/Network/Service/S1/DHCP", "<key>Option_54</key><data>wAACAQ==</data>\n");  // 192.0.2.1
    mac_sockaddr_storage ss{};
    // A null service resolves to the primary IPv4 service S1. The DHCP option data holds the raw
    // address bytes.
    ASSERT_EQ(get_DHCP_server(2, nullptr, &ss), 0);
    auto *in = reinterpret_cast<mac_sockaddr_in *>(&ss);
    EXPECT_EQ(in->sin_family, MAC_AF_INET);
    EXPECT_EQ(in->sin_addr, ip4("192.0.2.1"));

    // Sixteen bytes are an IPv6 server, wrong for family 2.
    write_plist("State/Network/Service/S1/DHCP", "<key>Option_54</key><data>IAENuAAAAAAAAAAAAAAAAQ==</data>\n");
    // Family 2 refuses a sixteen-byte option with -6; family 30 accepts the same bytes and fills
    // IPv6 storage.
    EXPECT_EQ(get_DHCP_server(2, "S1", &ss), -6);
    ASSERT_EQ(get_DHCP_server(30, "S1", &ss), 0);
    EXPECT_EQ(ss.ss_family, MAC_AF_INET6);
    EXPECT_EQ(std::memcmp(reinterpret_cast<mac_sockaddr_in6 *>(&ss)->sin6_addr, sin6("2001:db8::1").sin6_addr, 16), 0);

    write_plist("State/Network/Service/S1/DHCP", "<key>Other</key><string>x</string>\n");
    // An entity without Option_54 is also refused with -6, the same code as a wrong length.
    EXPECT_EQ(get_DHCP_server(2, "S1", &ss), -6);
}

TEST_F(NetServiceSettings, Errors)
{
    net_text_array_t got, addrs{{"10.0.0.1"}};
    // Error codes seen here: -1 for null output, -3 when the family has no primary service, -5 for
    // a missing entity or one that is not a dictionary, -4 for a service id holding path steps, -6
    // when storing fails.
    EXPECT_EQ(net_get_dns(2, "S1", 0, nullptr), -1);
    EXPECT_EQ(net_get_dns(2, nullptr, 0, &got), -3);  // no primary service
    set_primary("IPv4", "S1");
    EXPECT_EQ(net_get_dns(30, nullptr, 0, &got), -3);  // none for IPv6
    EXPECT_EQ(net_get_dns(2, nullptr, 0, &got), -5);   // no DNS entity
    EXPECT_EQ(net_get_dns(2, "../../x", 0, &got), -4);
    write_plist("State/Network/Service/S1/DNS", "");
    std::string broken = root.path(store + "/State/Network/Service/S1/DNS.plist");
    // Replaces the valid empty dictionary with a plist whose root is an array, which the read must
    // reject as -5.
    root.write(store + "/State/Network/Service/S1/DNS.plist", "<plist><array/></plist>");
    EXPECT_EQ(net_get_dns(2, nullptr, 0, &got), -5);  // not a dictionary
    // A folder where the file should be: storing is refused.
    std::filesystem::create_directories(root.path(store + "/State/Network/Service/S2/DNS.plist"));
    EXPECT_EQ(net_publish_dns(2, "S2", 0, &addrs), -6);
    mac_sockaddr_storage ss;
    // A null storage pointer gives -1. S1 has no DHCP entity, so a real pointer gets -5.
    EXPECT_EQ(get_DHCP_server(2, "S1", nullptr), -1);
    EXPECT_EQ(get_DHCP_server(2, "S1", &ss), -5);
}

// A change of one value goes over no file that does not load (the file
// stays, the change fails), and writes back what the file held that the
// store does not read.
TEST_F(NetServiceSettings, AChangeKeepsWhatTheFileHeldAndGoesOverNoFileThatDoesNotLoad)
{
    // Every row writes this one file and then publishes WINS into the SMB entity of S1.
    const std::string file = store + "/State/Network/Service/S1/SMB.plist";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    struct Row {
        const char *what;
        std::string text;
        // An empty kept list marks a row whose change must be refused.
        std::vector<const char *> kept;  // none: the change is refused and the file stays
    };
    const std::vector<Row> rows = {
        {"a file cut short", head + "<key>NetBIOSName</key><string>HOST1</string>\n<key>Wor", {}},
        {"a list that is no dictionary", "<plist version=\"1.0\"><array><string>x</string></array></plist>", {}},
        {"a value of a kind the store does not hold",
         head + "<key>NetBIOSName</key><string>HOST1</string><key>Options</key><dict><key>Signing</key><true/>"
                "</dict></dict></plist>\n",
         {"<key>Options</key>", "<key>Signing</key>", "<true/>", "<string>HOST1</string>"}},
        {"a list of numbers and a date",
         head + "<key>NetBIOSName</key><string>HOST1</string><key>Ports</key><array><integer>137</integer><integer>138</integer></array>"
                "<key>Since</key><date>2020-01-02T03:04:05Z</date></dict></plist>\n",
         {"<integer>137</integer>", "<integer>138</integer>", "<date>2020-01-02T03:04:05Z</date>"}},
        {"only values of kinds the store does not hold",
         head + "<key>Options</key><dict><key>Signing</key><true/></dict><key>Enabled</key><false/></dict></plist>\n",
         {"<key>Options</key>", "<key>Signing</key>", "<key>Enabled</key>", "<false/>"}},
    };
    // Refused rows must return -6 and leave the file byte for byte. Accepted rows must hold the
    // new address and every listed fragment: nested dictionaries, booleans, integer arrays, dates.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        root.write(file, row.text);
        net_text_array_t wins{{"10.0.0.99"}};
        const int rc = net_publish_wins(2, "S1", 0, &wins);
        // "(gone)" stands for a deleted file, which fails both the unchanged and the kept checks.
        const std::string after = root.read(file).value_or("(gone)");
        if (row.kept.empty()) {
            EXPECT_EQ(rc, -6);
            EXPECT_EQ(after, row.text);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_NE(after.find("<string>10.0.0.99</string>"), std::string::npos) << after;
        for (const char *kept : row.kept)
            EXPECT_NE(after.find(kept), std::string::npos) << kept << " left out:\n" << after;
    }
}

// Root changes the store only where no user could have put or swapped what
// it writes: a folder others may write, a user's link at the file or at a
// folder on the way are refused, nothing is made, and the file a link
// points at keeps its text.
TEST_F(NetServiceSettings, RootWritesNothingAUserCouldHavePlaced)
{
    // The rows chown and lchown to another user, which needs root, so a non-root run is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // An unprivileged uid that owns the planted links and folder, so they count as placed by a
    // user.
    constexpr uid_t kUser = 65534;
    const std::string service = store + "/State/Network/Service";
    // A file outside the store that every planted link points at. Its text must survive each row.
    const std::string precious = "/etc-precious", kept = "root:x:0:0:root:/root:/bin/sh\n";
    struct Row {
        const char *what;
        std::function<void(const std::string &dir)> plant;  // the entity's folder, through the root
    };
    const std::vector<Row> rows = {
        {"others may write the folder, a user's link at a temporary's name",
         [&](const std::string &dir) {
             std::filesystem::create_directories(dir);
             ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
             // The link's name is SMB.plist.tmp followed by this process's id, so a write through
             // that temporary name would follow the link.
             const std::string at = dir + "/SMB.plist.tmp" + std::to_string(getpid());
             ASSERT_EQ(symlink(root.path(precious).c_str(), at.c_str()), 0);
             ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
         }},
        {"a user's link at the file",
         [&](const std::string &dir) {
             std::filesystem::create_directories(dir);
             ASSERT_EQ(symlink(root.path(precious).c_str(), (dir + "/SMB.plist").c_str()), 0);
             ASSERT_EQ(lchown((dir + "/SMB.plist").c_str(), kUser, kUser), 0);
         }},
        {"a user's link for the entity's folder",
         [&](const std::string &dir) {
             const std::string theirs = root.path("/Users/someone");
             std::filesystem::create_directories(theirs);
             ASSERT_EQ(chown(theirs.c_str(), kUser, kUser), 0);
             std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
             // The entity's folder S1 is itself a user-owned link into a folder that user owns;
             // only its parent is a real folder.
             ASSERT_EQ(symlink(theirs.c_str(), dir.c_str()), 0);
             ASSERT_EQ(lchown(dir.c_str(), kUser, kUser), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty store and no /Users, with the precious file restored, so
        // rows do not see each other's plants.
        std::filesystem::remove_all(root.path(store));
        std::filesystem::remove_all(root.path("/Users"));
        root.write(precious, kept);
        const std::string dir = root.path(service + "/S1");
        row.plant(dir);
        // The store and the user's folder; the refusal's log line goes elsewhere.
        const auto listing = [&] {
            std::vector<std::string> out;
            for (const std::string &top : {root.path(store), root.path("/Users")})
                if (std::filesystem::exists(top))
                    for (const auto &e : std::filesystem::recursive_directory_iterator(top))
                        out.push_back(e.path());
            std::sort(out.begin(), out.end());
            return out;
        };
        const std::vector<std::string> before = listing();
        net_text_array_t wins{{"10.0.0.99"}};
        // Each kind of plant must be refused with -6, the same code as any failed store write.
        EXPECT_EQ(net_publish_wins(2, "S1", 0, &wins), -6);
        EXPECT_EQ(root.read(precious).value_or("(gone)"), kept);
        EXPECT_EQ(listing(), before) << "something was made or removed";
    }
}

// ---- routes and interfaces, in a namespace of the test's own ----

// Runs fn on a thread of its own in a new network namespace; commands it
// starts run there too. Needs root.
void in_private_netns(const std::function<void()> &fn)
{
    // unshare changes only the calling thread's network namespace, so a fresh thread keeps the
    // test's own thread and later tests in the host namespace. Processes the thread starts inherit
    // the new namespace.
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            // If unshare fails, for example without privilege, fn is not run and the test is
            // marked failed.
            ADD_FAILURE() << "unshare: " << std::strerror(errno);
            return;
        }
        fn();
    });
    // Joining before returning keeps fn, captured by reference, alive for the whole run. A fatal
    // assertion inside fn ends only the thread's lambda.
    t.join();
}

std::string ip_cmd(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each call runs /usr/sbin/ip with a 10000 timeout as run_command takes it. A non-zero status
    // is recorded with its stderr, and stdout is returned for parsing.
    auto r = run_command(argv, {}, 10000);
    EXPECT_EQ(r.status, 0) << "ip " << ::testing::PrintToString(args) << ": " << r.err;
    return r.out;
}

// A LAN 192.168.1.0/24 on d0 (this end .5, default gateway .1) and a
// point-to-point link on d1 (this end 10.9.0.2, its peer 10.9.0.1), as a
// tunnel is.
void make_lan()
{
    // Brings loopback up, since a new namespace starts with it down.
    ip_cmd({"link", "set", "lo", "up"});
    for (const char *dev : {"d0", "d1"}) {
        // A veth end only has carrier while its peer is up, so each peer (d0p, d1p) is raised for
        // d0 and d1 to carry routes.
        ip_cmd({"link", "add", dev, "type", "veth", "peer", "name", std::string(dev) + "p"});
        ip_cmd({"link", "set", std::string(dev) + "p", "up"});
    }
    // The fixed MAC is what net_get_mac_of_interface must read back later.
    ip_cmd({"link", "set", "d0", "address", "02:00:00:00:00:05"});
    ip_cmd({"link", "set", "d0", "up"});
    ip_cmd({"link", "set", "d1", "up"});
    ip_cmd({"addr", "add", "192.168.1.5/24", "dev", "d0"});
    ip_cmd({"addr", "add", "10.9.0.2", "peer", "10.9.0.1", "dev", "d1"});
    ip_cmd({"route", "add", "default", "via", "192.168.1.1"});
}

// The next hop the kernel picks for an address: "via X" or "dev D".
std::string next_hop(const char *addr)
{
    std::string out = ip_cmd({"-4", "route", "get", addr});
    if (auto at = out.find(" via "); at != std::string::npos)
        return "via " + out.substr(at + 5, out.find(' ', at + 5) - at - 5);
    auto at = out.find(" dev ");
    return "dev " + out.substr(at + 5, out.find(' ', at + 5) - at - 5);
}

bool has_route(const std::string &table, const std::string &line_start)
{
    // Matches line_start only at the start of a line, so text found inside the middle of another
    // route's line does not count.
    return table.find("\n" + line_start) != std::string::npos || table.rfind(line_start, 0) == 0;
}

// GTEST_SKIP returns from the test body; the do/while makes the macro a single statement.
#define NEEDS_ROOT()                                          \
    do {                                                      \
        if (geteuid() != 0)                                   \
            GTEST_SKIP() << "needs root: network namespaces"; \
    } while (0)

TEST(NetRoutes, SetAndDeleteRoutesWithTheirNetmask)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        const uint32_t gw = ip4("10.9.0.1");
        // Arguments are the destination, the gateway and the prefix length, all addresses in
        // network byte order.
        ASSERT_EQ(net_set_route(NET_ROUTE_ADD, ip4("172.16.5.0"), gw, 24), 0);
        EXPECT_TRUE(has_route(ip_cmd({"-4", "route"}), "172.16.5.0/24 via 10.9.0.1"));
        // Adding a route that already exists gives -3.
        EXPECT_EQ(net_set_route(NET_ROUTE_ADD, ip4("172.16.5.0"), gw, 24), -3);  // already there
        ASSERT_EQ(net_set_route(NET_ROUTE_DELETE, ip4("172.16.5.0"), gw, 24), 0);
        EXPECT_FALSE(has_route(ip_cmd({"-4", "route"}), "172.16.5.0/24"));

        ip_cmd({"route", "del", "default"});
        // Destination 0 with prefix 0 is the default route, which is why the existing default is
        // removed first.
        ASSERT_EQ(net_set_route(NET_ROUTE_ADD, 0, gw, 0), 0);
        EXPECT_TRUE(has_route(ip_cmd({"-4", "route"}), "default via 10.9.0.1"));
        // get_default_gw returns the gateway in the same byte order ip4 produces.
        EXPECT_EQ(get_default_gw(), gw);

        auto d = sin4("172.16.6.0"), g = sin4("10.9.0.1");
        ASSERT_EQ(net_set_route46(NET_ROUTE_ADD, sa(&d), sa(&g), 23), 0);
        EXPECT_TRUE(has_route(ip_cmd({"-4", "route"}), "172.16.6.0/23 via 10.9.0.1"));
        // A route through d1 shows up as via d1's own address 10.9.0.2. An unknown interface name
        // gives -2.
        ASSERT_EQ(net_set_route_through_interface(NET_ROUTE_ADD, ip4("172.16.9.9"), "d1", 32), 0);
        EXPECT_TRUE(has_route(ip_cmd({"-4", "route"}), "172.16.9.9 via 10.9.0.2"));
        EXPECT_EQ(net_set_route_through_interface(NET_ROUTE_ADD, ip4("172.16.9.9"), "nosuch", 32), -2);
        mac_sockaddr other{};
        other.sa_family = 7;
        // A family the function does not handle still returns 0, while a null destination gives
        // -1.
        EXPECT_EQ(net_set_route46(NET_ROUTE_ADD, &other, &other, 8), 0);
        EXPECT_EQ(net_set_route46(NET_ROUTE_ADD, nullptr, sa(&g), 8), -1);
    });
}

TEST(NetRoutes, Ipv6RoutesAndTheirExistence)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        // Adds an IPv6 address with its prefix to the interface. An unknown interface or
        // unparsable text gives -1.
        ASSERT_EQ(net_set_ip6_of_interface("d0", "2001:db8:1::5", 64), 0);
        EXPECT_NE(ip_cmd({"-6", "addr", "show", "dev", "d0"}).find("2001:db8:1::5/64"), std::string::npos);
        EXPECT_EQ(net_set_ip6_of_interface("nosuch", "2001:db8:1::5", 64), -1);
        EXPECT_EQ(net_set_ip6_of_interface("d0", "not-an-address", 64), -1);

        auto dst = sin6("2001:db8:5::");
        // A route through an interface has no gateway, so the table shows it as "dev d1".
        ASSERT_EQ(net_set_route6_through_interface(NET_ROUTE_ADD, dst.sin6_addr, "d1", 64), 0);
        EXPECT_NE(ip_cmd({"-6", "route"}).find("2001:db8:5::/64 dev d1"), std::string::npos);
        EXPECT_EQ(net_set_route6_through_interface(NET_ROUTE_ADD, dst.sin6_addr, "nosuch", 64), -1);

        auto dst2 = sin6("2001:db8:6::"), gw = sin6("2001:db8:1::1");
        ASSERT_EQ(net_set_route46(NET_ROUTE_ADD, sa(&dst2), sa(&gw), 48), 0);
        EXPECT_NE(ip_cmd({"-6", "route"}).find("2001:db8:6::/48 via 2001:db8:1::1"), std::string::npos);

        // The address is masked to the prefix before the lookup.
        auto probe = sin6("2001:db8:5::77");
        // The probe is masked in place: after the call it equals the route's prefix 2001:db8:5::.
        EXPECT_EQ(net_is_route6_already_exist(&probe, 64), 1);
        EXPECT_EQ(std::memcmp(probe.sin6_addr, dst.sin6_addr, 16), 0);
        auto probe2 = sin6("2001:db8:5::");
        // Only the exact prefix length counts: the /64 route does not make a /80 lookup succeed.
        EXPECT_EQ(net_is_route6_already_exist(&probe2, 80), 0);
        auto link_local = sin6("fe80::");
        // Linux adds fe80::/64 on each IPv6-enabled interface that is up, so this route exists
        // without being set.
        EXPECT_EQ(net_is_route6_already_exist(&link_local, 64), 1);
    });
}

TEST(NetRoutes, RouteLookupAndExistence)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        ip_cmd({"route", "add", "172.16.0.0/16", "via", "10.9.0.1"});
        auto probe = sin4("172.16.44.1");
        mac_sockaddr_storage ifa{}, gw{};
        char name[16] = {};
        ASSERT_EQ(net_get_route(sa(&probe), &ifa, name, &gw), 0);
        EXPECT_STREQ(name, "d1");
        EXPECT_EQ(reinterpret_cast<mac_sockaddr_in *>(&gw)->sin_addr, ip4("10.9.0.1"));
        EXPECT_EQ(reinterpret_cast<mac_sockaddr_in *>(&ifa)->sin_addr, ip4("10.9.0.2"));
        // A directly connected address has no gateway.
        auto lan = sin4("192.168.1.77");
        // Filling the gateway with 0xee first proves that the zero seen afterwards was written by
        // the call.
        std::memset(&gw, 0xee, sizeof gw);
        ASSERT_EQ(net_get_route(sa(&lan), &ifa, nullptr, &gw), 0);
        EXPECT_EQ(reinterpret_cast<mac_sockaddr_in *>(&gw)->sin_addr, 0u);

        auto net = sin4("172.16.0.0");
        // Existence needs the same prefix length: the /16 route exists, but a /24 on the same
        // address does not.
        EXPECT_EQ(net_is_route_already_exist(&net, 16), 1);
        EXPECT_EQ(net_is_route_already_exist(&net, 24), 0);
        auto connected = sin4("192.168.1.0");
        // A connected route created by an interface address counts as existing, too.
        EXPECT_EQ(net_is_route_already_exist(&connected, 24), 1);
        EXPECT_EQ(get_default_gw(), ip4("192.168.1.1"));
        ip_cmd({"route", "del", "default"});
        // With no default route left, get_default_gw returns 0.
        EXPECT_EQ(get_default_gw(), 0u);
    });
}

std::string table_of(const char *prefix)
{
    std::string out;
    // "show root" lists only the routes that fall inside the given prefix, which keeps the pieces
    // of the split together.
    std::string all = ip_cmd({"-4", "route", "show", "root", prefix});
    return all;
}

TEST(NetRoutes, SafeSetRouteLeavesOutTheDefaultGateway)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        // 192.168.1.0/24 exists (the LAN) and holds the default gateway .1.
        ASSERT_EQ(safe_set_route(NET_ROUTE_ADD, ip4("192.168.1.0"), ip4("10.9.0.1"), 24), 0);
        std::string table = table_of("192.168.1.0/24");
        for (const char *piece : {"192.168.1.0 via 10.9.0.1", "192.168.1.2/31 via 10.9.0.1",
                                  "192.168.1.4/30 via 10.9.0.1", "192.168.1.8/29 via 10.9.0.1",
                                  "192.168.1.16/28 via 10.9.0.1", "192.168.1.32/27 via 10.9.0.1",
                                  "192.168.1.64/26 via 10.9.0.1", "192.168.1.128/25 via 10.9.0.1"})
            EXPECT_TRUE(has_route(table, piece)) << piece << " in\n" << table;
        // The gateway alone still goes out the LAN, while its neighbours and the network address
        // go through the tunnel.
        EXPECT_EQ(next_hop("192.168.1.1"), "dev d0");
        EXPECT_EQ(next_hop("192.168.1.200"), "via 10.9.0.1");
        EXPECT_EQ(next_hop("192.168.1.0"), "via 10.9.0.1");
    });
}

TEST(NetRoutes, SafeSetRouteHalvesAnExistingRoute)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        ip_cmd({"route", "add", "10.0.0.0/8", "via", "192.168.1.1"});
        ASSERT_EQ(safe_set_route(NET_ROUTE_ADD, ip4("10.0.0.0"), ip4("10.9.0.1"), 8), 0);
        std::string table = ip_cmd({"-4", "route"});
        EXPECT_TRUE(has_route(table, "10.0.0.0/9 via 10.9.0.1")) << table;
        EXPECT_TRUE(has_route(table, "10.128.0.0/9 via 10.9.0.1")) << table;
        EXPECT_TRUE(has_route(table, "10.0.0.0/8 via 192.168.1.1")) << table;

        // A new route is set unchanged; so is a host route.
        ASSERT_EQ(safe_set_route(NET_ROUTE_ADD, ip4("172.20.0.0"), ip4("10.9.0.1"), 16), 0);
        ASSERT_EQ(safe_set_route(NET_ROUTE_ADD, ip4("192.168.1.1"), ip4("10.9.0.1"), 32), 0);
        table = ip_cmd({"-4", "route"});
        EXPECT_TRUE(has_route(table, "172.20.0.0/16 via 10.9.0.1")) << table;
        EXPECT_TRUE(has_route(table, "192.168.1.1 via 10.9.0.1")) << table;
    });
}

TEST(NetRoutes, LanRoutesIntoTheTunnelLeaveOutBothGateways)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        auto vpn = sin4("192.168.1.200");  // the VPN gateway sits on the LAN
        auto avoid = sin4("192.168.1.1");
        ASSERT_EQ(add_lan_to_vpn_route(ip4("10.9.0.1"), sa(&vpn), sa(&avoid)), 0);
        struct row {
            const char *addr;
            const char *hop;
        } rows[] = {{"192.168.1.1", "dev d0"},       {"192.168.1.200", "dev d0"},     {"192.168.1.2", "via 10.9.0.1"},
                    {"192.168.1.100", "via 10.9.0.1"}, {"192.168.1.201", "via 10.9.0.1"}, {"192.168.1.254", "via 10.9.0.1"},
                    {"192.168.1.199", "via 10.9.0.1"}, {"10.9.0.1", "dev d1"}};
        for (const auto &r : rows)
            EXPECT_EQ(next_hop(r.addr), r.hop) << r.addr << " in\n" << ip_cmd({"-4", "route"});
    });
}

TEST(NetInterfaces, AddressesAndLocalTests)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        ip_cmd({"link", "add", "ppp9", "type", "veth", "peer", "name", "ppp9p"});
        // A /32 address on an interface whose name begins with ppp; it gives no broadcast address,
        // and the conflict check below treats it as no conflict.
        ip_cmd({"addr", "add", "10.66.0.1/32", "dev", "ppp9"});
        ip_cmd({"link", "set", "ppp9", "up"});

        mac_sockaddr addr{};
        ASSERT_EQ(net_get_ip_of_interface("d0", &addr), 0);
        EXPECT_EQ(addr.sa_family, MAC_AF_INET);
        EXPECT_EQ(reinterpret_cast<mac_sockaddr_in *>(&addr)->sin_addr, ip4("192.168.1.5"));
        // An unknown interface gives -2; a null name gives -1.
        EXPECT_EQ(net_get_ip_of_interface("nosuch", &addr), -2);
        EXPECT_EQ(net_get_ip_of_interface(nullptr, &addr), -1);

        char mac[32];
        ASSERT_EQ(net_get_mac_of_interface("d0", mac, sizeof mac), 0);
        EXPECT_STREQ(mac, "02:00:00:00:00:05");
        EXPECT_EQ(net_get_mac_of_interface("nosuch", mac, sizeof mac), -2);
        // A negative buffer size is refused with -1.
        EXPECT_EQ(net_get_mac_of_interface("d0", mac, -1), -1);

        uint32_t bcast[8];
        // Fills at most the given number of broadcast addresses and returns how many were written.
        // A cap of 1 returns 1 and a null buffer returns 0.
        int n = get_broadcast_address(bcast, 8);
        std::vector<uint32_t> got(bcast, bcast + n);
        EXPECT_NE(std::find(got.begin(), got.end(), ip4("192.168.1.255")), got.end());
        EXPECT_EQ(std::find(got.begin(), got.end(), ip4("10.66.0.1")), got.end());  // a /32 has none
        EXPECT_EQ(get_broadcast_address(bcast, 1), 1);
        EXPECT_EQ(get_broadcast_address(nullptr, 8), 0);

        // net_is_local_ip answers from a cached list of interface addresses.
        EXPECT_EQ(net_is_local_ip(ip4("192.168.1.5")), 1);
        EXPECT_EQ(net_is_local_ip(ip4("192.168.1.6")), 0);
        // The cache is refilled on 255.255.255.255 only.
        ip_cmd({"addr", "add", "192.168.1.6/24", "dev", "d0"});
        EXPECT_EQ(net_is_local_ip(ip4("192.168.1.6")), 0);
        EXPECT_EQ(net_is_local_ip(0xffffffffu), 0);
        EXPECT_EQ(net_is_local_ip(ip4("192.168.1.6")), 1);

        struct row {
            const char *text;
            int conflict;
        } rows[] = {{"192.168.1.5", 1}, {"192.168.1.1", 1}, {"0.0.0.0", 1}, {"garbage", 1},
                    {"10.66.0.1", 0},   {"172.16.1.1", 0}};
        for (const auto &r : rows)
            EXPECT_EQ(is_vpn_config_address_conflict(2, r.text), r.conflict) << r.text;
        // A null text counts as a conflict, the same as garbage.
        EXPECT_EQ(is_vpn_config_address_conflict(2, nullptr), 1);
    });
}

TEST(NetInterfaces, NeighbourTables)
{
    NEEDS_ROOT();
    in_private_netns([] {
        make_lan();
        // is_ip_in_lan looks the address up in the neighbour table: unknown before the entry is
        // added, known after.
        EXPECT_EQ(is_ip_in_lan(ip4("192.168.1.77")), 0);
        ip_cmd({"neigh", "add", "192.168.1.77", "lladdr", "02:00:00:00:00:77", "dev", "d0"});
        EXPECT_EQ(is_ip_in_lan(ip4("192.168.1.77")), 1);
        // Cached: still known after the kernel forgot it.
        ip_cmd({"neigh", "del", "192.168.1.77", "dev", "d0"});
        // The answer survives the kernel entry's removal, so it comes from a cache. Address 0
        // always answers 0.
        EXPECT_EQ(is_ip_in_lan(ip4("192.168.1.77")), 1);
        EXPECT_EQ(is_ip_in_lan(0), 0);

        auto a6 = sin6("2001:db8:1::77");
        // is_ip6_in_lan behaves like the IPv4 check, with the same caching across the removal of
        // the entry.
        EXPECT_EQ(is_ip6_in_lan(a6.sin6_addr), 0);
        ip_cmd({"-6", "neigh", "add", "2001:db8:1::77", "lladdr", "02:00:00:00:00:78", "dev", "d0"});
        EXPECT_EQ(is_ip6_in_lan(a6.sin6_addr), 1);
        ip_cmd({"-6", "neigh", "del", "2001:db8:1::77", "dev", "d0"});
        EXPECT_EQ(is_ip6_in_lan(a6.sin6_addr), 1);

        auto local6 = sin6("2001:db8:1::5");
        // The second argument of net_is_local_ip6 asks for a cache reload: with 0 the newly added
        // address is still unknown, with 1 it is found.
        EXPECT_EQ(net_is_local_ip6(local6.sin6_addr, 1), 0);
        ASSERT_EQ(net_set_ip6_of_interface("d0", "2001:db8:1::5", 64), 0);
        EXPECT_EQ(net_is_local_ip6(local6.sin6_addr, 0), 0);  // cache not refreshed
        EXPECT_EQ(net_is_local_ip6(local6.sin6_addr, 1), 1);
    });
}

} // namespace
