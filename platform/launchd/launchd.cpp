/*
 * Reads the launcher's check-in text into an opaque launchd_reply and answers the C accessors from
 * it. launchd_checkin_text builds that same text on the launcher's side. The text is split on ';'
 * into "key=value" entries. Keys it does not know are passed over, and one malformed Label, Error
 * or Socket entry fails the whole parse.
 */
#include "platform/launchd/launchd.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

// has_label is kept apart so that "Label=" with an empty value still counts as a label. Socket
// groups keep their order, and a repeated name is kept as well.
struct launchd_reply {
    int error = 0;
    bool has_label = false;
    std::string label;
    std::vector<std::pair<std::string, std::vector<int>>> sockets;
};

namespace {

// The whole text must be a decimal int: "12x" fails the end check, and a leading '+' or blank, or
// an overflow, fails from_chars.
bool parse_int(std::string_view text, int& out)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "<name>:<fd>[,<fd>...]"; descriptors are never negative.
bool parse_socket_group(std::string_view text, launchd_reply& reply)
{
    const size_t colon = text.find(':');
    // The group name runs up to the first ':' and must not be empty.
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::vector<int> fds;
    std::string_view list = text.substr(colon + 1);
    // "web:3,4" gives the descriptors 3 and 4. An empty element, as in "3,,4", fails parse_int,
    // and "web:" with no descriptors fails below.
    while (!list.empty()) {
        const size_t comma = list.find(',');
        int fd = -1;
        if (!parse_int(list.substr(0, comma), fd) || fd < 0)
            return false;
        fds.push_back(fd);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    if (fds.empty())
        return false;
    reply.sockets.emplace_back(std::string(text.substr(0, colon)), std::move(fds));
    return true;
}

bool parse_entry(std::string_view entry, launchd_reply& reply)
{
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
        return false;
    const std::string_view key = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (key == "Label") {
        reply.has_label = true;
        // When Label appears twice, the last one wins.
        reply.label = value;
        return true;
    }
    if (key == "Error")
        return parse_int(value, reply.error) && reply.error > 0;
    if (key == "Socket")
        return parse_socket_group(value, reply);
    return true; // entries of later launchers are skipped
}

} // namespace

extern "C" launchd_reply_t* launchd_reply_parse(const char* text)
{
    if (text == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto* reply = new (std::nothrow) launchd_reply;
    if (reply == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        // Empty entries from ";;" or a final ';' are skipped. On failure the partial reply is
        // deleted, so the caller gets only null and errno.
        if (!entry.empty() && !parse_entry(entry, *reply)) {
            delete reply;
            errno = EINVAL;
            return nullptr;
        }
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    }
    return reply;
}

extern "C" launchd_reply_t* launchd_checkin(void)
{
    const char* text = std::getenv(LAUNCHD_CHECKIN_ENV);
    if (text == nullptr) {
        // A process started with no check-in variable gets ESRCH.
        errno = ESRCH;
        return nullptr;
    }
    return launchd_reply_parse(text);
}

extern "C" int launchd_reply_error(const launchd_reply_t* reply)
{
    // A null reply gives EINVAL, never 0.
    return reply != nullptr ? reply->error : EINVAL;
}

extern "C" const char* launchd_reply_label(const launchd_reply_t* reply)
{
    return reply != nullptr && reply->has_label ? reply->label.c_str() : nullptr;
}

extern "C" int launchd_reply_socket_groups(const launchd_reply_t* reply)
{
    // A reply with no groups gives -1, not 0.
    if (reply == nullptr || reply->sockets.empty())
        return -1;
    return static_cast<int>(reply->sockets.size());
}

extern "C" int launchd_reply_sockets(const launchd_reply_t* reply, const char* name, const int** fds)
{
    if (reply == nullptr || name == nullptr)
        return -1;
    // The first group of that name answers. *fds points into the reply's own vector and lives
    // until launchd_reply_free; fds may be null to ask only for the count.
    for (const auto& [group, list] : reply->sockets) {
        if (group == name) {
            if (fds != nullptr)
                *fds = list.data();
            return static_cast<int>(list.size());
        }
    }
    return -1;
}

extern "C" void launchd_reply_free(launchd_reply_t* reply)
{
    delete reply;
}

std::string launchd_checkin_text(const std::string& label,
                                 const std::vector<std::pair<std::string, std::vector<int>>>& sockets)
{
    // Builds the inverse of launchd_reply_parse, e.g. "Label=job;Socket=web:3,4". The parse takes
    // back only groups with at least one descriptor.
    std::string text = "Label=" + label;
    for (const auto& [name, fds] : sockets) {
        text += ";Socket=" + name + ":";
        for (size_t i = 0; i < fds.size(); ++i) {
            if (i > 0)
                text += ',';
            text += std::to_string(fds[i]);
        }
    }
    return text;
}
