// The head of a proxy's answer to CONNECT, judged in each authentication
// state; the input is cut at its first blank line as the reader cuts it.
#include "proxy.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace hvc::proxy;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string_view head = text.substr(0, text.find("\r\n\r\n"));
    for (auto state : {auth_state::none, auth_state::basic, auth_state::ntlm})
        (void)judge_answer(head, state);
    (void)masked_for_log(text);
    return 0;
}
