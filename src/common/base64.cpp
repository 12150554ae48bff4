/*
 * Encodes bytes as padded Base64 and decodes it strictly, with one alphabet string and a reverse
 * lookup table built at compile time. Encoding turns each three bytes into four six-bit characters
 * and pads a short tail. Decoding adds six bits per character to an accumulator and outputs a byte
 * whenever eight are ready.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace vk::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte maps to kInvalid except the 64 alphabet characters, which map to their index, so
// decoding checks and converts a character with one lookup.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4+2)/3*4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One byte left, e.g. "A" (0x41): n = 0x410000 gives indices 16 and 16, so "QQ==".
    if (rest == 1) {
        const std::uint32_t n = at(i) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    // Padding is counted only at the end; a "=" anywhere else fails the table lookup below.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t data = text.size() - pad;  // characters that must come from the alphabet

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data; ++i) {
        const std::uint8_t v = kTable[static_cast<unsigned char>(text[i])];
        if (v == kInvalid) return std::nullopt;  // "=" in the middle lands here too
        acc = (acc << 6) | v;
        bits += 6;
        // bits stays below 8 after each step, so bits shifted out of the top of acc never reach an
        // output byte.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // A short last group leaves 2 (one byte) or 4 (two bytes) bits unused; they must be zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace vk::base64
