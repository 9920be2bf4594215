// subproc's command line: the input is the arguments after the program
// name, separated by NUL bytes.
#include "parse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts{"subproc"};
    std::size_t start = 0;
    while (start <= text.size() && parts.size() < 16) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<const char *> argv;
    for (const auto &p : parts)
        argv.push_back(p.c_str());
    argv.push_back(nullptr);
    hvc::subproc::request r;
    std::string why;
    if (hvc::subproc::parse_args(static_cast<int>(parts.size()), argv.data(), r, why)) {
        // Whatever is accepted is what the checks promise.
        if (!r.dns_suffix.empty() && !hvc::subproc::valid_hostname(r.dns_suffix))
            __builtin_trap();
        if (r.exclusive < 0 || r.version < 0 || r.version > 1)
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }
    // pppd's ip-up report: the arguments, then IFNAME, DNS1 and DNS2.
    if (parts.size() >= 7) {
        hvc::subproc::link_report link;
        const char *env_at = parts.size() > 7 ? argv[7] : nullptr;
        if (hvc::subproc::parse_link_report(7, argv.data(), argv[1], env_at, parts.size() > 8 ? argv[8] : nullptr,
                                            link, why) &&
            (!hvc::subproc::valid_ifname(link.ifname) || link.nameservers.size() > 2 || link.pppd <= 1))
            __builtin_trap();
    }
    return 0;
}
