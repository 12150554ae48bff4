#pragma once
// Unicode helpers over UTF-8 text: trimming, full lower-casing, validity and lossy repair.
#include <string>
#include <string_view>

namespace vk::unicode {

// True for the characters with the Unicode White_Space property (tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// The text without white space (Unicode White_Space) at either end. Bytes that are not valid
// UTF-8 count as ordinary characters and are never trimmed.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing in the root locale (one character may become several, a final
// sigma becomes ς). Invalid UTF-8 sequences come out as U+FFFD.
std::string to_lower(std::string_view text);
// The text with the ASCII capitals A-Z lowered and every other byte as it was (for digests,
// host names and other ASCII-only texts).
std::string ascii_lower(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` unchanged when it is valid UTF-8; otherwise every maximal invalid sequence replaced by
// U+FFFD (the same repair as the WHATWG decoder and Rust's from_utf8_lossy).
std::string to_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `c` (which must be a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace vk::unicode
