// The texts from which the web filter service builds its block and warning
// pages. Texts between "%" signs are placeholders the service fills in.
// Every page is one head, one header (full: logo, separator, message; plain:
// the message alone), an info band and a footer; the three pages differ only
// in their info band and footer.
#include "common/serv_api/webfilter/wfconf.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr char kLogoPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAADAAAAAQCAIAAADfzGvmAAAAJElEQVR42mPwj04eVIhh1EGjDhp10KiDRh006qBRB406iL4IAFtXJy4bkWkPAAAAAElFTkSuQmCC";
constexpr char kMessagePng[] =
    "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mN4sECBJMQwqmFUw/DVAADoY6AQpweKhgAAAABJRU5ErkJggg==";
constexpr char kBlockPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR42mM4YGBAU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULAOWFgD0Qx1FpAAAAAElFTkSuQmCC";

// kLeftPanel and kSeparator are searched for verbatim in the finished page by
// wfconf_erase_left_panel, so they must stay byte-for-byte equal to what header() writes, or the
// erase finds nothing and leaves the page as it is.
constexpr char kLeftPanel[] = "<div class=\"left\">";
constexpr char kSeparator[] = "<div class=\"separator\"></div>";

// Picks the info band and footer: listed_url gets the "blocked this page" line and an empty
// footer, category adds the category line and the re-rating link, and warning adds the bypass text
// and buttons on top of category.
enum class page_kind { listed_url, category, warning };

// Inlines a base64 PNG text as an img src or CSS url(), so the page needs no further request to
// show its images.
std::string data_url(const char *png)
{
    return std::string("data:image/png;base64,") + png;
}

std::string head(bool plain)
{
    std::string h =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" \"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
        "<head>\n"
        "<meta http-equiv=\"pragma\" content=\"no-cache\" />\n"
        "<meta http-equiv=\"content-type\" content=\"text/html; %CODEPAGE%\" />\n"
        "<meta http-equiv=\"expires\" content=\"-1\" />\n"
        "<title>%PAGEBLOCKED%</title>\n"
        "<style type=\"text/css\">\n"
        "body { background: #ccd1d3; margin: 0; font-family: Helvetica, Arial, sans-serif; }\n"
        "#container { width: 675px; margin: 40px auto; background: #F5F5F3; }\n"
        "#header { background: #ffffff; overflow: hidden; padding: 16px; }\n"
        ".left { float: left; }\n"
        ".right { float: left; padding-left: 16px; }\n"
        ".separator { float: left; width: 1px; height: 48px; margin-left: 16px; background: #ccd1d3; }\n"
        "#info { background: #4F5B63; color: #ffffff; padding: 12px 16px; }\n"
        ".url { font-weight: bold; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }\n"
        "#footer { padding: 12px 16px; font-size: 12px; }\n";
    // The #msg icon is styled only in the full layout; the plain layout shows the message with no
    // image beside it.
    if (!plain)
        h += "#msg { background: url(" + data_url(kMessagePng) + ") no-repeat left center; padding-left: 24px; }\n";
    h += "</style>\n</head>\n";
    return h;
}

std::string header(bool plain)
{
    const std::string message = "<div id=\"msg\">%URL Blocked by %PRODUCTNAME%%</div>\n";
    // Plain: the left panel holds only the message, and the two closing divs end the left panel
    // and the header. Full: the left panel holds the first image, then the separator, then a right
    // panel with the second image and the message, and the closing divs end the right panel and
    // the header.
    if (plain)
        return "<div id=\"header\">\n" + std::string(kLeftPanel) + "\n" + message + "</div>\n</div>\n";
    return "<div id=\"header\">\n" + std::string(kLeftPanel) + "<div id=\"qrvnlogo\"><img src=\"" +
           data_url(kLogoPng) + "\" alt=\"\" /></div></div>\n" + kSeparator + "\n<div class=\"right\">\n" +
           "<div id=\"logo\"><img src=\"" + data_url(kBlockPng) + "\" alt=\"\" /></div>\n" + message +
           "</div>\n</div>\n";
}

std::string info_band(page_kind kind)
{
    // The URL goes into both the title and the text, so one clipped by the .url ellipsis style can
    // still be read whole on hover.
    std::string band = "<div id=\"info\">\n<p class=\"url\" title=\"%URL%\">%URL%</p>\n";
    if (kind == page_kind::listed_url)
        return band + "<p>%Your %PRODUCTNAME% administrator has blocked this page%</p>\n</div>\n";
    band += "<p>%IS_IN_THE_CATEGORY% <b>%REASON_CATEGORY%</b></p>\n"
            "<p>%Your %PRODUCTNAME% administrator has blocked this category%</p>\n";
    if (kind == page_kind::warning)
        band += "<p>%BYPASS_WARNING_INFO%</p>\n"
                "<p><input type=\"button\" value=\"%PROCEED%\" "
                "onclick=\"window.location.replace('http://%HOST%%BYPASS_URL%')\" />\n"
                "<input type=\"button\" id=\"goback\" value=\"%GOBACK%\" onclick=\"history.back()\" /></p>\n";
    return band + "</div>\n";
}

std::string footer(page_kind kind)
{
    if (kind == page_kind::listed_url)
        return "<div id=\"footer\"></div>\n";
    return "<div id=\"footer\">%WRONG_CATEGORY% <a title=\"%REEVALTITLE%\" "
           "href=\"https://url.quorvane.com/rate/submit.php?%ENCODED_URL%\">%CLICK_HERE%</a></div>\n";
}

// Puts a CR before every LF, so "a\nb" becomes "a\r\nb"; a text already holding "\r\n" would get
// "\r\r\n". The extra 1/32 reserved makes room for one break in every 32 characters, e.g. 3300
// bytes for a 3200-character text.
std::string crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// A new buffer holding the text and its NUL.
dbuf_t *text_buffer(std::string_view text)
{
    // Sized for the text and its NUL, e.g. 101 bytes for 100 characters.
    dbuf_t *b = dbuf_createx(static_cast<uint32_t>(text.size() + 1));
    if (!b)
        return nullptr;
    dbuf_reset(b);
    if (dbuf_write(b, text.data(), static_cast<uint32_t>(text.size())) != DBUF_OK && !text.empty()) {
        dbuf_destroy(b);
        return nullptr;
    }
    // The NUL is written as data, so the buffer's contents can be handed to C string functions
    // such as strstr.
    if (dbuf_write(b, "", 1) != DBUF_OK) {
        dbuf_destroy(b);
        return nullptr;
    }
    return b;
}

dbuf_t *page(page_kind kind, int flag)
{
    // Any nonzero flag selects the plain layout, with no images and no separator.
    bool plain = flag != 0;
    std::string text = head(plain) + "<body>\n<div id=\"container\">\n" + header(plain) + info_band(kind) +
                       footer(kind) + "</div>\n</body>\n</html>\n";
    return text_buffer(crlf(text));
}

}  // namespace

extern "C" {

dbuf_t *wfconf_get_block_page_header_temp(const char *, const char *, const char *, int flag)
{
    // This text is already in CRLF form and so skips crlf(); %CONTENT_LENGTH% is left for the
    // service to fill, and the three unnamed text parameters go unused.
    std::string text = flag ? "HTTP/1.0 200 OK\r\nPragma: no-cache\r\n" : "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n";
    text += "Content-Type: text/html\r\nContent-Length: %CONTENT_LENGTH%\r\nConnection: close\r\n\r\n";
    return text_buffer(text);
}

dbuf_t *wfconf_get_block_page_body_temp_blacklist(int flag)
{
    return page(page_kind::listed_url, flag);
}

dbuf_t *wfconf_get_block_page_body_temp_cat(int flag)
{
    return page(page_kind::category, flag);
}

dbuf_t *wfconf_get_warning_page_body_temp_cat(int flag)
{
    return page(page_kind::warning, flag);
}

// Replaces only the first match, e.g. "a%X%b" with "%X%" and "42" gives "a42b"; an empty
// replacement deletes the match. A null or empty text or pattern, a null replacement or a pattern
// that never occurs gives nullptr, so a null result also means nothing was changed.
dbuf_t *replace_str(const char *text, const char *pattern, const char *replacement)
{
    if (!text || !*text || !pattern || !*pattern || !replacement)
        return nullptr;
    std::string_view t(text);
    size_t at = t.find(pattern);
    if (at == std::string_view::npos)
        return nullptr;
    std::string out(t.substr(0, at));
    out += replacement;
    out += t.substr(at + std::strlen(pattern));
    return text_buffer(out);
}

// Blanks the span with spaces in place, from the left panel's start to just past the separator, so
// the text keeps its length. In the plain layout there is no separator, so nothing changes; the
// same holds when the separator comes before the panel.
void wfconf_erase_left_panel(char *page_text)
{
    if (!page_text)
        return;
    char *left = std::strstr(page_text, kLeftPanel);
    char *sep = std::strstr(page_text, kSeparator);
    if (!left || !sep || sep < left)
        return;
    char *end = sep + std::strlen(kSeparator);
    if (*end)
        end++;  // the line break's first character goes with it
    std::memset(left, ' ', static_cast<size_t>(end - left));
}

}  // extern "C"
