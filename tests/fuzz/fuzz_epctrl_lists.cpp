// The endpoint-control store's list texts: whatever the add operations take
// must come back from a save and a load exactly, or, when a list does not
// fit, as its first records with the save saying that some were left out.
//
// Input: lines; a line's first byte picks the list, the rest are its fields
// separated by tabs (serial, label, address, port, protected text, extra
// for gateways; the item for the text lists).
#include "uninstall/epctrl.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> split(std::string_view text, char sep)
{
    std::vector<std::string> out;
    for (size_t start = 0;;) {
        const size_t end = text.find(sep, start);
        out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return out;
        start = end + 1;
    }
}

template <size_t N>
void put(char (&field)[N], const std::vector<std::string> &f, size_t i)
{
    if (i < f.size())
        std::strncpy(field, f[i].c_str(), N - 1);
}

int port_of(const std::vector<std::string> &f)
{
    return f.size() > 3 ? std::atoi(f[3].c_str()) : 0;
}

void add_line(epconf_t *c, std::string_view line)
{
    if (line.empty())
        return;
    const auto f = split(line.substr(1), '\t');
    switch (static_cast<unsigned char>(line[0]) % 6) {
    case 0: {
        remembered_pellarock_t g{};
        put(g.serial, f, 0), put(g.label, f, 1), put(g.address, f, 2), put(g.protected_text, f, 4), put(g.extra, f, 5);
        g.port = port_of(f);
        epconf_add_remembered_pellarock(c, &g);
        break;
    }
    case 1: {
        discovered_pellarock_t g{};
        put(g.serial, f, 0), put(g.label, f, 1), put(g.address, f, 2);
        g.port = port_of(f);
        epconf_add_discovered_pellarock(c, &g);
        break;
    }
    case 2: {
        redundant_pellarock_t g{};
        put(g.serial, f, 0), put(g.label, f, 1), put(g.address, f, 2), put(g.protected_text, f, 4);
        epconf_add_redundant_pellarock(c, &g);
        break;
    }
    case 3:
        epconf_add_onnet_address(c, f[0].c_str());
        break;
    case 4:
        epconf_add_onnet_mac_address(c, f[0].c_str());
        break;
    default:
        epconf_add_gw_mac_address(c, f[0].c_str());
        break;
    }
}

// Each list of the record as comparable texts, one per record.
std::vector<std::vector<std::string>> lists_of(const epconf_t *c)
{
    std::vector<std::vector<std::string>> out(6);
    auto each = [](const parray_t *l, auto show, std::vector<std::string> &into) {
        for (int i = 0; i < parray_count(l); ++i)
            into.push_back(show(parray_at(l, i)));
    };
    each(c->remembered, [](void *p) {
        auto *g = static_cast<remembered_pellarock_t *>(p);
        return std::string(g->serial) + '\0' + g->label + '\0' + g->address + '\0' + std::to_string(g->port) + '\0' +
               g->protected_text + '\0' + g->extra;
    }, out[0]);
    each(c->discovered, [](void *p) {
        auto *g = static_cast<discovered_pellarock_t *>(p);
        return std::string(g->serial) + '\0' + g->label + '\0' + g->address + '\0' + std::to_string(g->port);
    }, out[1]);
    each(c->redundant, [](void *p) {
        auto *g = static_cast<redundant_pellarock_t *>(p);
        return std::string(g->serial) + '\0' + g->label + '\0' + g->address + '\0' + g->protected_text;
    }, out[2]);
    auto text = [](void *p) { return std::string(static_cast<char *>(p)); };
    each(c->onnet_addresses, text, out[3]);
    each(c->onnet_mac_addresses, text, out[4]);
    each(c->gw_mac_addresses, text, out[5]);
    return out;
}

bool is_prefix(const std::vector<std::string> &part, const std::vector<std::string> &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keep the device-identifier lookup off the machine's own folders.
    char dir[] = "/tmp/fuzz-eplists-XXXXXX";
    if (mkdtemp(dir))
        setenv("HVC_MACOS_ROOT", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    epconf_t *c = epconf_create();
    if (c == nullptr)
        return 0;
    for (const auto &line : split(std::string_view(reinterpret_cast<const char *>(data), size), '\n'))
        add_line(c, line);
    const auto before = lists_of(c);

    const int fd = memfd_create("epctrl", MFD_CLOEXEC);
    if (fd >= 0) {
        const int rc = epconf_save_to_fd(c, fd);
        // What the add operations took can always be saved.
        if (rc != 0 && rc != -4)
            __builtin_trap();
        epconf_t *back = epconf_create();
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (back != nullptr && epconf_load_from_file(back, path.c_str()) == 0) {
            const auto after = lists_of(back);
            bool shorter = false;
            for (size_t i = 0; i < before.size(); ++i) {
                if (rc == 0 ? after[i] != before[i] : !is_prefix(after[i], before[i]))
                    __builtin_trap();
                shorter = shorter || after[i].size() < before[i].size();
            }
            // A loss is reported, and only a loss.
            if ((rc == -4) != shorter)
                __builtin_trap();
        }
        epconf_destroy(back);
        close(fd);
    }
    epconf_destroy(c);
    return 0;
}
