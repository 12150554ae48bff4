#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::unicode {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\r a b \r\n", "a b"},
        {"\xC2\xA0x\xC2\xA0", "x"},                   // no-break space
        {"\xE3\x80\x80x\xE2\x80\x8A", "x"},           // ideographic space, hair space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},           // line and paragraph separators
        {"\xC2\x85x\xE1\x9A\x80", "x"},               // next line, ogham space mark
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is no white space
        {" \xFF ", "\xFF"},                           // invalid bytes stay
        {" /srv/game ", "/srv/game"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Unicode, FullLowerCasing) {
    EXPECT_EQ(to_lower("HTTPS://Velkoran.NET"), "https://velkoran.net");
    EXPECT_EQ(to_lower("ПРИВЕТ Мир"), "привет мир");
    EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");                  // final sigma
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");         // İ becomes two characters
    EXPECT_EQ(to_lower("C:\\WINDOWS"), "c:\\windows");
    EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Unicode, AsciiLowerCasingTouchesOnlyAToZ) {
    EXPECT_EQ(ascii_lower("ABCDEF0123abcdef"), "abcdef0123abcdef");
    EXPECT_EQ(ascii_lower("Velkoran.NET"), "velkoran.net");
    EXPECT_EQ(ascii_lower("ПРИВЕТ @[`{"), "ПРИВЕТ @[`{");  // Cyrillic and the neighbours of A-Z stay
    EXPECT_EQ(ascii_lower(std::string("A\0\xFFZ", 4)), std::string("a\0\xFFz", 4));
    EXPECT_EQ(ascii_lower(""), "");
}

TEST(Unicode, Utf8Validity) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"Привет ✓ \xF0\x9F\x98\x80", true},
        {"\xFF", false},
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xE2\x82", false},              // cut short
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Unicode, LossyRepairReplacesMaximalInvalidSequences) {
    EXPECT_EQ(to_valid_utf8("ok"), "ok");
    EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A cut-short sequence is one replacement; a stray continuation byte each its own.
    EXPECT_EQ(to_valid_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    EXPECT_EQ(to_valid_utf8("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vk::unicode
