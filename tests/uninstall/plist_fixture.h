// XML property lists for the uninstaller's tests, written as the suite's
// tools write them: a root dictionary of texts and integers.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace uninstall_test {

using plist_value = std::variant<std::string, long long>;
using plist_entries = std::vector<std::pair<std::string, plist_value>>;

// Escapes only &, < and >, which is enough for text placed inside key and string elements. Quotes
// pass through unchanged, so "a<b" becomes "a&lt;b".
inline std::string xml_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Writes the entries in the order given, so a duplicate key appears twice, just as written. An
// empty list gives an empty root dict.
inline std::string plist_xml(const plist_entries &entries)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n";
    for (const auto &[key, value] : entries) {
        xml += "\t<key>" + xml_escape(key) + "</key>\n";
        // The string alternative becomes a string element and the long long one becomes an integer
        // element, e.g. {"Count", 5LL} gives <integer>5</integer>.
        if (const auto *s = std::get_if<std::string>(&value))
            xml += "\t<string>" + xml_escape(*s) + "</string>\n";
        else
            xml += "\t<integer>" + std::to_string(std::get<long long>(value)) + "</integer>\n";
    }
    xml += "</dict>\n</plist>\n";
    return xml;
}

} // namespace uninstall_test
