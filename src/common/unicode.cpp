/*
 * Decodes UTF-8 one character at a time under Unicode's well-formedness rules, and builds on that
 * one step to trim White_Space, test validity and repair invalid text with U+FFFD. Lower-casing is
 * handed to ICU in the root locale, and scalar values are encoded back to UTF-8 by hand. The
 * decoder keeps no state between calls. Each caller moves forward by the length it reports, which
 * is at least one byte, so every loop over a string ends.
 */
#include "common/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vk::unicode {
namespace {

// The result of decoding one position. An invalid sequence still reports how many bytes it spans,
// so a caller can step over it as one unit and replace it with a single U+FFFD.
struct Decoded {
    char32_t c;       // the character, or U+FFFD when `valid` is false
    std::size_t len;  // bytes taken: the sequence, or its maximal invalid prefix (at least 1)
    bool valid;
};

// Decodes one character at `i` following the well-formed byte sequences of Unicode's table 3-7.
Decoded decode(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = b(i);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    char32_t c;
    // The first byte fixes the sequence length and the range allowed for the second byte; every
    // later byte must be 80..BF. E0 narrows the second byte to A0..BF to refuse overlong forms, ED
    // to 80..9F to refuse surrogates, F0 to 90..BF, and F4 to 80..8F to stay at or below U+10FFFF.
    // Example: E2 82 AC gives 0x02, then 0x82, then (0x82<<6)|0x2C = 0x20AC.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // A sequence cut off by the end of the text takes the k bytes seen so far, so a lone C3 at
        // the end gives length 1 and E2 82 at the end gives length 2.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const unsigned char bk = b(i + k);
        const bool fits = k == 1 ? (bk >= lo && bk <= hi) : (bk >= 0x80 && bk <= 0xBF);
        if (!fits) return {0xFFFD, k, false};
        c = (c << 6) | (bk & 0x3F);
    }
    // The loop leaves k at need + 1, which is the full sequence length.
    return {c, k, true};
}

}  // namespace

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The eleven characters U+2000..U+200A form the only range; every other White_Space
            // character is listed above.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim(std::string_view text) {
    // Front: step over white space characters.
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded d = decode(text, start);
        // An invalid byte stops the front scan, so bytes that are not UTF-8 are kept like any
        // other non-blank character.
        if (!d.valid || !is_white_space(d.c)) break;
        start += d.len;
    }
    // Back: walk characters forward once, remembering where the last non-blank one ended.
    std::size_t end = start;
    // One forward pass avoids decoding UTF-8 backwards. end only moves past characters that are
    // not white space, so trailing blanks stay outside it. Example: "a" followed by a space and
    // U+3000 (5 bytes) gives end 1.
    for (std::size_t i = start; i < text.size();) {
        const Decoded d = decode(text, i);
        i += d.len;
        if (!d.valid || !is_white_space(d.c)) end = i;
    }
    return text.substr(start, end - start);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the process's default locale.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view text) {
    // Bytes 0x80 and above, which include every byte of a multi-byte character, are left as they
    // are, so valid UTF-8 stays valid.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII takes an inline fast path; decode would report the same length of one.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

// Each branch puts the lead-byte marker (C0, E0 or F0) over the top bits, then writes 6 bits per
// continuation byte. Example: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_valid_utf8(std::string_view text) {
    // Valid input is copied whole. Only invalid input is rebuilt, with some spare room for the
    // three-byte replacement characters.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (d.valid) {
            out.append(text.substr(i, d.len));
        } else {
            // Each invalid run that decode reports becomes one U+FFFD. Example: F0 9F 41 gives
            // U+FFFD then 'A', because the maximal prefix F0 9F is taken as one unit.
            append_utf8(out, 0xFFFD);
        }
        i += d.len;
    }
    return out;
}

}  // namespace vk::unicode
