// Gateway text as a terminal, a window or the log gets it: every control,
// bidirectional override and invalid byte shown as an escape.
#include "shown_text.h"

#include <gtest/gtest.h>

#include <ios>
#include <string>

namespace {

using hvc::shown_rules;
using hvc::shown_text;

struct shown_case {
    const char *name;
    std::string raw;
    std::string escaped;  // invalid bytes as \xNN
    std::string replaced; // invalid bytes as U+FFFD
};

void PrintTo(const shown_case &c, std::ostream *os)
{
    *os << c.name;
}

class ShownText : public ::testing::TestWithParam<shown_case> {};

TEST_P(ShownText, EscapesWhatCouldControlTheScreen)
{
    const auto &c = GetParam();
    EXPECT_EQ(shown_text(c.raw), c.escaped);
    EXPECT_EQ(shown_text(c.raw, {.replace_invalid = true}), c.replaced);
}

const std::string replacement = "\xef\xbf\xbd";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownText,
    ::testing::Values(
        shown_case{"plain", "Enter the code.", "Enter the code.", "Enter the code."},
        shown_case{"tab stays", "a\tb", "a\tb", "a\tb"},
        shown_case{"screen control",
                   "\x1b[2J\x1b[H\x1b]0;title\a\x1b[8m",
                   "\\x1b[2J\\x1b[H\\x1b]0;title\\x07\\x1b[8m",
                   "\\x1b[2J\\x1b[H\\x1b]0;title\\x07\\x1b[8m"},
        shown_case{"line breaks", "one\r\ntwo\n", "one\\x0d\\x0atwo\\x0a", "one\\x0d\\x0atwo\\x0a"},
        shown_case{"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        shown_case{"delete and C1", "\x7f \xc2\x9b \xc2\x85", "\\x7f \\x9b \\x85", "\\x7f \\x9b \\x85"},
        shown_case{"bidi override", "abc\xe2\x80\xaeTXT.exe", "abc\\u202eTXT.exe", "abc\\u202eTXT.exe"},
        shown_case{"bidi marks and isolates",
                   "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
                   "\\u200e\\u200f\\u202a\\u2066\\u2069",
                   "\\u200e\\u200f\\u202a\\u2066\\u2069"},
        shown_case{"letters of other scripts stay", "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92",
                   "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92",
                   "K\xc3\xb6ln \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x94\x92"},
        shown_case{"invalid bytes", "Issued by \xff\xfe corp", "Issued by \\xff\\xfe corp",
                   "Issued by " + replacement + replacement + " corp"},
        shown_case{"latin-1 e acute", "caf\xe9!", "caf\\xe9!", "caf" + replacement + "!"},
        shown_case{"overlong slash", "\xc0\xaf", "\\xc0\\xaf", replacement + replacement},
        shown_case{"overlong escape", "\xe0\x80\x9b", "\\xe0\\x80\\x9b", replacement + replacement + replacement},
        shown_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", replacement + replacement + replacement},
        shown_case{"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80",
                   replacement + replacement + replacement + replacement},
        shown_case{"cut sequence", "ab\xe2\x80", "ab\\xe2\\x80", "ab" + replacement + replacement},
        shown_case{"a C1 control written as two bytes is still escaped",
                   "\xc2\x9b"
                   "31m",
                   "\\x9b31m", "\\x9b31m"},
        shown_case{"the gateway's own backslash stays", "\\x1b", "\\x1b", "\\x1b"},
        shown_case{"dollar stays unless asked", "$5", "$5", "$5"},
        shown_case{"empty", "", "", ""}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(ShownTextDollar, EscapedForTheEnginesLines)
{
    EXPECT_EQ(shown_text("a$b$", {.escape_dollar = true}), "a\\x24b\\x24");
    EXPECT_EQ(shown_text("a$\x1b", {.escape_dollar = true, .replace_invalid = true}), "a\\x24\\x1b");
}

// Whatever comes in, what goes out is valid UTF-8 without a single byte
// below 0x20 other than the tab, and never empty for a text that was not.
TEST(ShownTextBytes, EveryByteValueComesOutHarmless)
{
    for (int b = 0; b < 256; ++b) {
        const std::string raw = "<" + std::string(1, static_cast<char>(b)) + ">";
        for (bool replace : {false, true}) {
            const std::string out = shown_text(raw, {.replace_invalid = replace});
            ASSERT_FALSE(out.empty());
            for (unsigned char c : out)
                EXPECT_TRUE(c >= 0x20 || c == '\t') << b;
            EXPECT_EQ(out.find('\x7f'), std::string::npos) << b;
            EXPECT_EQ(out.front(), '<');
            EXPECT_EQ(out.back(), '>');
            // Decoding the result again changes nothing.
            EXPECT_EQ(shown_text(out, {.replace_invalid = replace}), out) << b;
        }
    }
}

// Samples of each kind, from the Unicode 14.0.0 character database: the
// separators and format characters a gateway could use to forge a log line or
// turn text around are escaped, the joiners and ordinary symbols are not.
TEST(ShownTextBytes, CodePointsEscapedByKind)
{
    struct sample {
        char32_t c;
        bool escaped;
    };
    const sample samples[] = {
        {0x2028, true},  // LINE SEPARATOR, Zl
        {0x2029, true},  // PARAGRAPH SEPARATOR, Zp
        {0x061c, true},  // ARABIC LETTER MARK, a bidi control
        {0x00ad, true},  // SOFT HYPHEN, Cf
        {0x200b, true},  // ZERO WIDTH SPACE, Cf
        {0x2060, true},  // WORD JOINER, Cf
        {0x206f, true},  // NOMINAL DIGIT SHAPES, Cf
        {0xfeff, true},  // BYTE ORDER MARK, Cf
        {0xfffb, true},  // INTERLINEAR ANNOTATION TERMINATOR, Cf
        {0x0600, true},  // ARABIC NUMBER SIGN, Cf
        {0x0890, true},  // ARABIC POUND MARK ABOVE, Cf new in 14.0
        {0x1d173, true}, // MUSICAL SYMBOL BEGIN BEAM, Cf
        {0xe0001, true}, // LANGUAGE TAG, Cf
        {0xe007f, true}, // CANCEL TAG, Cf
        {0x0085, true},  // NEXT LINE, Cc
        {0x200c, false}, // ZERO WIDTH NON-JOINER
        {0x200d, false}, // ZERO WIDTH JOINER
        {'\t', false},
        {' ', false},
        {0x00a0, false}, // NO-BREAK SPACE, Zs
        {0x2027, false}, // HYPHENATION POINT, Po
        {0x2030, false}, // PER MILLE SIGN, next to the bidi embeddings
        {0x2065, false}, // unassigned, between the invisible operators and the isolates
        {0xfffc, false}, // OBJECT REPLACEMENT CHARACTER, So
        {0xe0080, false},
        {0x1f512, false},
    };
    for (const auto &s : samples)
        EXPECT_EQ(hvc::escaped_code_point(s.c), s.escaped) << std::hex << static_cast<unsigned>(s.c);
}

TEST(ShownTextBytes, SeparatorsAndFormatCharactersComeOutEscaped)
{
    EXPECT_EQ(shown_text("a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xd8\x9c"), "a\\u2028b\\u2029c\\u061c");
    EXPECT_EQ(shown_text("tag\xf3\xa0\x80\x81"), "tag\\U000e0001");
    // A family emoji keeps its joiners; a Persian word keeps its non-joiner.
    const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
    EXPECT_EQ(shown_text(family), family);
    const std::string persian = "\xd9\x85\xdb\x8c\xe2\x80\x8c\xd8\xb1\xd9\x88\xd9\x85";
    EXPECT_EQ(shown_text(persian), persian);
}

} // namespace
