// The NTLM challenge as it arrives: the header text of the proxy's answer,
// its base64 value, the decoded message, and the authenticate message built
// from whatever flags it holds. The raw input is also read as a message.
#include "coding.h"
#include "ntlm.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace hvc::ntlm;
    const auto id = make_identity("CORP\\alice", "fuzzhost.example");

    challenge c;
    if (parse_challenge({data, size}, c) == challenge_status::ok)
        (void)authenticate_message(id, "Password", c);

    std::string_view head(reinterpret_cast<const char *>(data), size);
    for (int mode : {NTLM_MODE_PROXY, NTLM_MODE_SERVER}) {
        auto text = find_challenge_text(head, mode);
        if (!text)
            continue;
        std::string value(*text);
        std::string decoded(3 * ((value.size() + 3) / 4) + 3, '\0');
        int n = base64_decode(reinterpret_cast<unsigned char *>(decoded.data()), value.c_str());
        decoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        std::span<const std::uint8_t> msg(reinterpret_cast<const std::uint8_t *>(decoded.data()),
                                          decoded.size());
        if (parse_challenge(msg, c) == challenge_status::ok)
            (void)authenticate_message(id, "Password", c);
    }
    return 0;
}
