#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::base64 {
namespace {

TEST(Base64, EncodesWithPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text), std::optional<std::string>(bytes)) << text;
    }
}

TEST(Base64, DecodesStrictly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QR==", std::nullopt},     // unused bits not zero
        {"QUJ=", std::nullopt},     // unused bits not zero
        {"QQ", std::nullopt},       // padding missing
        {"QQ=", std::nullopt},      // length not a multiple of four
        {"Q Q==", std::nullopt},    // blank
        {"QQ==\n", std::nullopt},   // line break
        {"QQ=A", std::nullopt},     // "=" before the end
        {"Q===", std::nullopt},     // too much padding
        {"====", std::nullopt},
        {"QUJD====", std::nullopt},
        {"QQ==QQ==", std::nullopt}, // padding in the middle
        {"QU-D", std::nullopt},     // URL-safe alphabet
        {"QU_D", std::nullopt},
        {"QU\xC3\xA9", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(decode(text), bytes) << text;
}

TEST(Base64, RoundTripsEveryByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (std::size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(decode(encode(all.substr(0, n))), all.substr(0, n));
}

}  // namespace
}  // namespace vk::base64
