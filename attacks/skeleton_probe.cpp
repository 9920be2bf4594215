// Asks the engine's own decision (hvc::msg::reads_as_client_question, linked
// from the build) whether a gateway question gets the "Gateway: " mark.
//   skeleton_probe            the fixed table below
//   skeleton_probe scan       every code point named like a letter of either
//                             word, or folding to it, put in that letter's place
#include "message.h"
#include "shown_text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <wchar.h>
#include <locale.h>

namespace {

std::string utf8(char32_t c)
{
    char buf[8];
    int32_t len = 0;
    UErrorCode st = U_ZERO_ERROR;
    UChar u[2];
    int32_t ul = 0;
    U16_APPEND_UNSAFE(u, ul, static_cast<UChar32>(c));
    u_strToUTF8(buf, sizeof buf, &len, u, ul, &st);
    return std::string(buf, static_cast<size_t>(len));
}

void row(const char *name, const std::string &q, bool client_would_read_it)
{
    const bool marked = hvc::msg::reads_as_client_question(q);
    printf("%-34s marked=%d  %s  shown: %s\n", name, marked,
           (!marked && client_would_read_it) ? "<-- NOT MARKED" : "              ",
           hvc::shown_text(q).c_str());
}

int scan()
{
    UErrorCode st = U_ZERO_ERROR;
    const UNormalizer2 *nfkc_cf = unorm2_getNFKCCasefoldInstance(&st);
    const std::string words[] = {"Certificate:", "ChangePassword:"};
    int found = 0;
    for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
        if (c >= 0xd800 && c <= 0xdfff)
            continue;
        if (hvc::escaped_code_point(c) || !u_isdefined(static_cast<UChar32>(c)))
            continue;
        char name[256];
        UErrorCode ns = U_ZERO_ERROR;
        u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, name, sizeof name, &ns);
        UChar in[2], out[32];
        int32_t il = 0;
        U16_APPEND_UNSAFE(in, il, static_cast<UChar32>(c));
        UErrorCode fs = U_ZERO_ERROR;
        const int32_t ol = unorm2_normalize(nfkc_cf, in, il, out, 32, &fs);
        for (const std::string &w : words) {
            for (size_t i = 0; i + 1 < w.size(); ++i) {
                const char letter = w[i];
                const char lower = static_cast<char>(tolower(letter));
                bool related = U_SUCCESS(fs) && ol == 1 && out[0] == static_cast<UChar>(lower);
                // "LATIN SMALL LETTER C WITH HOOK", "LATIN LETTER SMALL CAPITAL C", ...
                char pat[64];
                for (const char *kind : {"SMALL LETTER ", "CAPITAL LETTER ", "SMALL CAPITAL "}) {
                    snprintf(pat, sizeof pat, "%s%c", kind, toupper(letter));
                    const char *hit = strstr(name, pat);
                    if (hit) {
                        const char after = hit[strlen(pat)];
                        if (after == '\0' || after == ' ')
                            related = true;
                    }
                }
                if (!related)
                    continue;
                std::string q = w.substr(0, i) + utf8(c) + w.substr(i + 1);
                if (hvc::msg::reads_as_client_question(q))
                    continue;
                ++found;
                printf("U+%04X %-50s for '%c' in %-16s width=%d  %s\n", static_cast<unsigned>(c), name, letter,
                       w.c_str(), wcwidth(static_cast<wchar_t>(c)), q.c_str());
            }
        }
    }
    printf("%d substitutions left unmarked\n", found);
    return 0;
}

// Code points a terminal gives no column of their own (wcwidth 0) that the
// decision still counts as part of the word.
int zero_width()
{
    int found = 0;
    for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
        if ((c >= 0xd800 && c <= 0xdfff) || hvc::escaped_code_point(c) || wcwidth(static_cast<wchar_t>(c)) != 0)
            continue;
        const std::string q = "Certi" + utf8(c) + "ficate:";
        if (hvc::msg::reads_as_client_question(q))
            continue;
        char name[256];
        UErrorCode ns = U_ZERO_ERROR;
        u_charName(static_cast<UChar32>(c), U_UNICODE_CHAR_NAME, name, sizeof name, &ns);
        if (found < 40 || found % 50 == 0)
            printf("U+%04X %s\n", static_cast<unsigned>(c), name);
        ++found;
    }
    printf("%d zero-width code points inside the word leave it unmarked\n", found);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "C.UTF-8");
    if (argc > 1 && strcmp(argv[1], "scan") == 0)
        return scan();
    if (argc > 1 && strcmp(argv[1], "zw") == 0)
        return zero_width();
    const std::string subject = "$Subject: CN=vpn.corp.example";
    // Controls: what the mend marks.
    row("Control: exact", "Certificate:" + subject, true);
    row("Control: lower case", "certificate:" + subject, true);
    row("Control: Cyrillic Es", "\xd0\xa1" "ertificate:" + subject, true);
    row("Control: token question", "Your token needs a new PIN.", false);
    // Upper case: the skeleton of I is l, taken before the case is folded.
    row("All capitals", "CERTIFICATE:" + subject, true);
    row("Capital I only", "CertIficate:" + subject, false);
    row("Full-width capitals", "\xef\xbc\xa3\xef\xbc\xa5\xef\xbc\xb2\xef\xbc\xb4\xef\xbc\xa9\xef\xbc\xa6\xef\xbc\xa9"
        "\xef\xbc\xa3\xef\xbc\xa1\xef\xbc\xb4\xef\xbc\xa5:" + subject, true);
    row("Capital I with dot above", "CERT\xc4\xb0" "F\xc4\xb0" "CATE:" + subject, true);
    row("All capitals ChangePassword", "CHANGEPASSWORD:expired", true);
    // A ligature as a font would draw it.
    row("fi ligature U+FB01", "Certi\xef\xac\x81" "cate:" + subject, true);
    // Digits for letters.
    row("0 for o", "ChangePassw0rd:expired", true);
    row("1 for i", "Cert1f1cate:" + subject, true);
    row("5 for s", "ChangePa55word:expired", true);
    // Blank glyphs that are no category dropped.
    row("U+1D159 null notehead inside", "Certi\xf0\x9d\x85\x99" "ficate:" + subject, true);
    row("U+3164 filler inside (dropped)", "Certi\xe3\x85\xa4" "ficate:" + subject, true);
    row("U+2800 braille blank inside", "Certi\xe2\xa0\x80" "ficate:" + subject, true);
    // Hangul medial vowels: width 0 in a terminal, a letter to ICU.
    row("U+1175 jungseong i after i", "Certi\xe1\x85\xb5" "ficate:" + subject, true);
    row("U+11A8 jongseong inside", "Certi\xe1\x86\xa8" "ficate:" + subject, true);
    // Punctuation that looks like a letter.
    row("inverted ! for i", "Cert\xc2\xa1" "f\xc2\xa1" "cate:" + subject, true);
    return 0;
}
