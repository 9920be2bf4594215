// Every scraper of the login's pages over one arbitrary page, and the masking
// that a page or a question passes through on its way to the log.
#include "login_pages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    namespace pages = hvc::login_pages;
    std::string_view page(reinterpret_cast<const char *>(data), size);

    pages::cookie_rule cookies;
    (void)cookies.apply(page.substr(0, size / 2));
    (void)cookies.apply(page.substr(size / 2));
    (void)pages::login_form_wants_token(page);
    if (auto pin = pages::parse_new_pin_page(page))
        (void)pages::new_pin_body(*pin, "realm", "1234");
    if (auto change = pages::parse_change_password_page(page))
        (void)pages::change_password_body(*change, "", "new");
    auto reply = pages::parse_token_reply(page);
    if (!reply.ret.empty())
        (void)pages::token_question(reply.ret[0], reply.tokeninfo, "123456");
    (void)pages::token_body("user", "", reply, "1", "2");
    (void)pages::parse_tunnel_page(page);
    (void)pages::redact_for_log(page);
    (void)pages::question_for_log(page);

    // The C searches work on the text up to its first NUL.
    std::string text(page);
    char out[64];
    (void)get_xsubstr(text.c_str(), "value=\"", "\"", out, sizeof out, 0);
    (void)get_xsubstr(text.c_str(), "", ";", out, sizeof out, 1);
    (void)find_nocase(text.c_str(), "set-cookie:");
    return 0;
}
