// Scraping the gateway's XML client configuration.
#include "xmlconf.h"

#include "log.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Each row pairs a call with its expected return and text: the return counts the copied bytes, and
// at most size-1 bytes are copied (size 4 gives "val", 3). Only the first match is taken, and tags
// must match case exactly. A missing start or end, or nothing between the tags, gives 0 and an
// empty string.
TEST(GetBetween, Table)
{
    struct row {
        const char *text, *start, *end;
        int size;
        int result;
        const char *out;
    } rows[] = {
        {"a<x>value</x>b", "<x>", "</x>", 64, 5, "value"},
        {"<x>1</x><x>2</x>", "<x>", "</x>", 64, 1, "1"},
        {"a<x>value</x>b", "<x>", "</x>", 4, 3, "val"},
        {"a<x>value", "<x>", "</x>", 64, 0, ""},
        {"a value</x>", "<x>", "</x>", 64, 0, ""},
        {"<X>value</x>", "<x>", "</x>", 64, 0, ""},
        {"<x></x>", "<x>", "</x>", 64, 0, ""},
    };
    for (const row &r : rows) {
        char out[64];
        // Filling with '#' means the empty expectations only pass if get_between writes the
        // terminator itself, even when it finds nothing.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(get_between(r.text, r.start, r.end, out, r.size), r.result) << r.text << " / " << r.size;
        EXPECT_STREQ(out, r.out) << r.text;
    }
    // A null buffer, or a size of zero or below, gives -1; these calls check only the return.
    char out[4];
    EXPECT_EQ(get_between("<x>1</x>", "<x>", "</x>", nullptr, 4), -1);
    EXPECT_EQ(get_between("<x>1</x>", "<x>", "</x>", out, 0), -1);
    EXPECT_EQ(get_between("<x>1</x>", "<x>", "</x>", out, -3), -1);
}

// For each option, -1 means it is absent from the document, 1 means its value was on in any letter
// case, and 0 means any other value, including an empty one.
struct xml_case {
    const char *name;
    std::string body;
    int save_password, keep_alive, auto_connect;
    std::string dns;
    std::string split;
};

// Makes gtest show only the case name when a parameter is printed.
void PrintTo(const xml_case &c, std::ostream *os) { *os << c.name; }

class XmlScraper : public ::testing::TestWithParam<xml_case> {};

TEST_P(XmlScraper, Settings)
{
    const xml_case &c = GetParam();
    // The HTTP status line and headers are kept in front of the XML, so the parser is given the
    // whole response.
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n"
                           "<tunnel-settings>\n" + c.body + "</tunnel-settings>\n";
    auto s = std::make_unique<xml_settings>();
    parse_xml_settings(response.c_str(), s.get());
    EXPECT_EQ(s->save_password, c.save_password);
    EXPECT_EQ(s->keep_alive, c.keep_alive);
    EXPECT_EQ(s->auto_connect, c.auto_connect);
    EXPECT_EQ(std::string(s->dns_suffix), c.dns);
    EXPECT_EQ(std::string(s->split_tunnel), c.split);
}

std::string many_nodes(int n)
{
    std::string x = "<split-tunnel-info>\n";
    for (int i = 0; i < n; ++i)
        x += "<addr ip='10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
             ".0' mask='255.255.255.0'/>\n";
    return x + "</split-tunnel-info>\n";
}

// A node that lacks ip or mask drops the whole split list. An unclosed node ends the list but
// keeps the items before it. Nodes after the section are ignored.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlScraper,
    ::testing::Values(
        xml_case{"nothing", "", -1, -1, -1, "", ""},
        xml_case{"only_keep_alive_in_capitals", "<client-config keep-alive='ON'/>\n", -1, 1, -1, "", ""},
        xml_case{"all_three", "<client-config save-password='on' keep-alive='off' auto-connect='On'/>\n", 1, 0, 1,
                 "", ""},
        xml_case{"empty_client_config", "<client-config/>\n", -1, -1, -1, "", ""},
        xml_case{"empty_value_is_not_on", "<client-config save-password='' keep-alive='yes'/>\n", 0, 0, -1, "", ""},
        xml_case{"dns_suffix", "<dns domain='corp.example.test'/>\n", -1, -1, -1, "corp.example.test", ""},
        xml_case{"dns_suffix_cut", "<dns domain='" + std::string(2000, 'a') + "'/>\n", -1, -1, -1,
                 std::string(XML_DNS_SUFFIX_SIZE - 1, 'a'), ""},
        xml_case{"two_nodes",
                 "<split-tunnel-info>\n<addr ip='10.1.0.0' mask='255.255.0.0'/>\n"
                 "<addr ip='192.168.7.0' mask='255.255.255.0'/>\n</split-tunnel-info>\n",
                 -1, -1, -1, "", "10.1.0.0/255.255.0.0,192.168.7.0/255.255.255.0"},
        xml_case{"node_without_mask_drops_the_list",
                 "<split-tunnel-info>\n<addr ip='10.1.0.0' mask='255.255.0.0'/>\n<addr ip='10.2.0.0'/>\n"
                 "</split-tunnel-info>\n",
                 -1, -1, -1, "", ""},
        xml_case{"node_without_ip_drops_the_list",
                 "<split-tunnel-info>\n<addr mask='255.255.0.0'/>\n</split-tunnel-info>\n", -1, -1, -1, "", ""},
        xml_case{"empty_section", "<split-tunnel-info>\n</split-tunnel-info>\n", -1, -1, -1, "", ""},
        xml_case{"node_after_the_section_is_not_taken",
                 "<split-tunnel-info>\n<addr ip='10.1.0.0' mask='255.0.0.0'/>\n</split-tunnel-info>\n"
                 "<addr ip='10.9.0.0' mask='255.255.0.0'/>\n",
                 -1, -1, -1, "", "10.1.0.0/255.0.0.0"},
        xml_case{"unclosed_node_ends_the_list",
                 "<split-tunnel-info>\n<addr ip='10.1.0.0' mask='255.0.0.0'/>\n<addr ip='10.2.0.0'\n"
                 "</split-tunnel-info>\n",
                 -1, -1, -1, "", "10.1.0.0/255.0.0.0"}),
    [](const ::testing::TestParamInfo<xml_case> &i) { return std::string(i.param.name); });

// Asks for 1000 nodes, far more than the split_tunnel field holds, so the list has to stop early,
// and only between items.
TEST(XmlScraperLimits, LongListStopsAtWholeItemsWithinItsField)
{
    std::string response = "HTTP/1.1 200 OK\r\n\r\n" + many_nodes(1000);
    auto s = std::make_unique<xml_settings>();
    parse_xml_settings(response.c_str(), s.get());
    std::string list = s->split_tunnel;
    EXPECT_LT(list.size(), sizeof s->split_tunnel);
    // The allowed gap of 30 is wider than one 25-character item with its comma. So the list may
    // stop only when the next whole item would not fit.
    EXPECT_GE(list.size(), 16352u - 30);
    ASSERT_FALSE(list.empty());
    EXPECT_NE(list.back(), ',');
    // Every item is whole.
    size_t items = 0;
    // Splits on commas; the last item runs to the end of the list.
    for (size_t from = 0; from < list.size();) {
        size_t comma = list.find(',', from);
        std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Every item ending in its full mask shows that no item was cut partway through.
        EXPECT_EQ(item.substr(item.find('/')), "/255.255.255.0") << item;
        ++items;
        from = comma == std::string::npos ? list.size() : comma + 1;
    }
    // At about 25 characters per item, the field holds several hundred items.
    EXPECT_GT(items, 500u);
}

TEST(XmlScraperLimits, ValuesLongerThanTheirFieldsAreCut)
{
    std::string long_ip(100, '1');
    // A value of 100 'o' letters is not "on", so it gives 0. The 100-digit ip is cut to 63
    // characters, but its item is still kept with its mask.
    std::string response = "HTTP/1.1 200 OK\r\n\r\n<client-config save-password='" + std::string(100, 'o') +
                           "'/>\n<split-tunnel-info><addr ip='" + long_ip +
                           "' mask='255.0.0.0'/></split-tunnel-info>";
    auto s = std::make_unique<xml_settings>();
    parse_xml_settings(response.c_str(), s.get());
    EXPECT_EQ(s->save_password, 0);
    EXPECT_EQ(std::string(s->split_tunnel), std::string(63, '1') + "/255.0.0.0");
}

TEST(XmlScraperLimits, NullResponseGivesAbsentOptions)
{
    auto s = std::make_unique<xml_settings>();
    parse_xml_settings(nullptr, s.get());
    EXPECT_EQ(s->save_password, -1);
    EXPECT_EQ(s->split_tunnel[0], '\0');
}

// What the gateway's configuration says reaches the log as text: no line
// of it can pose as a line of the log, no escape of it reaches a terminal
// that shows the log. The values themselves are kept as they came (the
// privileged helper checks them before any use).
TEST(XmlScraperLog, GatewayTextIsEscapedInTheLog)
{
    hvc_test::temp_dir dir;
    const std::string path = dir.file("log");
    ASSERT_EQ(begin_log(path.c_str()), 0);
    const std::string xml = "<dns domain='corp\x1b[2J\n01/01/2030 00:00:00 [1] forged'/>"
                            "<split-tunnel-info><addr ip='10.0.0.0' mask='\x1b]0;t\x07'/><addr ip='x'/>"
                            "</split-tunnel-info>";
    // Here the XML is given with no HTTP header in front.
    xml_settings out{};
    parse_xml_settings(xml.c_str(), &out);
    // The log is switched with begin_log(nullptr) before the file is read back.
    begin_log(nullptr);
    EXPECT_EQ(std::string(out.dns_suffix), "corp\x1b[2J\n01/01/2030 00:00:00 [1] forged");
    const std::string log = hvc_test::read_file(path);
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("\n01/01/2030"), std::string::npos) << log;
    // In the log, ESC is written as \x1b and the line feed as \x0a, so the forged date stays on
    // the dns line.
    EXPECT_NE(log.find("dns suffix: corp\\x1b[2J\\x0a01/01/2030 00:00:00 [1] forged"), std::string::npos) << log;
    // The node without a mask is reported with its own text, and it also empties the split list.
    EXPECT_NE(log.find("failed get mask. buf: ip='x'"), std::string::npos) << log;
}

} // namespace
