// Cutting UTF-8 text on a character boundary, the character classes that a
// shown or logged text must not carry as they are, and replacing them.
#include "core/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::core {
namespace {

TEST(CutUtf8, NeverEndsInsideACharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"shorter than max", "short", 10, "short"},
        {"exactly max", "exact", 5, "exact"},
        {"ASCII cut", "abcdef", 3, "abc"},
        {"nothing", "abc", 0, ""},
        {"two bytes across the cut", "a\u00e9", 2, "a"},
        {"two bytes ending at the cut", "a\u00e9b", 3, "a\u00e9"},
        {"three bytes, cut after the first", "a\u754c", 2, "a"},
        {"three bytes, cut after the second", "a\u754c", 3, "a"},
        {"four bytes, cut after the third", "a\U0001F642", 4, "a"},
        {"four bytes whole", "a\U0001F642b", 5, "a\U0001F642"},
        // Continuation bytes without a lead: the cut moves back no more than a character could.
        {"ill-formed run", std::string(8, '\x80'), 6, std::string(3, '\x80')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_utf8(c.text, c.max), c.expected);
    }
}

TEST(CharacterClasses, ControlsSeparatorsAndFormatCharacters) {
    struct Case {
        char32_t c;
        bool control;
        bool separator;
        bool format;
    };
    const std::vector<Case> cases = {
        {0x0000, true, false, false},   {0x0009, true, false, false},  {0x001F, true, false, false},
        {0x0020, false, false, false},  {0x007E, false, false, false}, {0x007F, true, false, false},
        {0x0080, true, false, false},   {0x0085, true, false, false},  {0x009F, true, false, false},
        {0x00A0, false, false, false},  {0x00AD, false, false, true},   // soft hyphen
        {0x0301, false, false, false},  // combining acute accent: a visible mark on its letter
        {0x061C, false, false, true},   // Arabic letter mark
        {0x200B, false, false, true},   {0x200C, false, false, true},  {0x200D, false, false, true},
        {0x200E, false, false, true},   {0x200F, false, false, true},  // left-to-right, right-to-left marks
        {0x2028, false, true, false},   {0x2029, false, true, false},
        {0x202A, false, false, true},   {0x202B, false, false, true},  {0x202C, false, false, true},
        {0x202D, false, false, true},   {0x202E, false, false, true},  // embeddings and overrides
        {0x2060, false, false, true},   // word joiner
        {0x2066, false, false, true},   {0x2067, false, false, true},  {0x2068, false, false, true},
        {0x2069, false, false, true},   // isolates
        {0xFE0F, false, false, false},  // variation selector: picks an emoji's look
        {0xFEFF, false, false, true},   // byte-order mark, zero-width no-break space
        {0xFFFD, false, false, false},  {0x1F642, false, false, false},
        {0xE0001, false, false, true},  // language tag
        {0x110000, false, false, false},  // beyond Unicode
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.c)));
        EXPECT_EQ(is_control_character(c.c), c.control);
        EXPECT_EQ(is_line_separator(c.c), c.separator);
        EXPECT_EQ(is_format_character(c.c), c.format);
    }
}

TEST(CharacterClasses, DefaultIgnorableCodePoints) {
    // Drawn as nothing though not all of category Cf.
    const std::vector<char32_t> ignorable = {
        0x00AD, 0x034F,                          // soft hyphen, combining grapheme joiner
        0x061C, 0x115F, 0x1160, 0x3164, 0xFFA0,  // Arabic letter mark, Hangul fillers
        0x17B4, 0x17B5,                          // Khmer inherent vowels
        0x180B, 0x180C, 0x180D, 0x180E, 0x180F,  // Mongolian variation selectors and vowel separator
        0x200B, 0x200F, 0x202E, 0x2060, 0x2065, 0x206F,
        0xFE00, 0xFE0F, 0xFEFF,                  // variation selectors, byte-order mark
        0x1BCA0, 0x1D173, 0xE0001, 0xE0100, 0xE0FFF,
    };
    // Blank-looking but drawn (as space or a mark), or visible: kept.
    const std::vector<char32_t> drawn = {
        0x0020, 0x00A0, 0x0301, 0x0600, 0x06DD, 0x1680, 0x2000, 0x2800, 0x3000,
        0xFFF9, 0xFFFC, 0xFFFD, 0x110BD, 0x1F642, 0x0041, 0x110000, 0xFFFFFFFF,
    };
    for (char32_t c : ignorable) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)));
        EXPECT_TRUE(is_default_ignorable(c));
    }
    for (char32_t c : drawn) {
        SCOPED_TRACE(fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)));
        EXPECT_FALSE(is_default_ignorable(c));
    }
}

TEST(ReplaceCharacters, ReplacesWholeCharactersAndKeepsTheRest) {
    const auto hex = [](char32_t c) { return fmt::format("<{:x}>", static_cast<std::uint32_t>(c)); };
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing to replace", "Caf\u00e9 \u6771\u4eac \U0001F642", "Caf\u00e9 \u6771\u4eac \U0001F642"},
        {"one byte", "a\nb\x7f", "a<a>b<7f>"},
        {"two bytes", "a\u0085b", "a<85>b"},
        {"three bytes", "do not \u202echeck\u2069", "do not <202e>check<2069>"},
        {"four bytes", "a\U000E0041", "a<e0041>"},
        // Bytes that are no character stay: the text is not made valid on the way.
        {"ill-formed kept", "a\xff\xc2" "b\xe2\x80", "a\xff\xc2" "b\xe2\x80"},
        {"ill-formed beside a replaced one", "\xc2\x85\xc2", "<85>\xc2"},
    };
    const auto pick = [](char32_t c) { return is_control_character(c) || is_format_character(c); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace_characters(c.text, pick, hex), c.expected);
        EXPECT_EQ(has_character(c.text, pick), c.text != c.expected);
    }
}

}  // namespace
}  // namespace quarvel::core
