#pragma once
// Base64 with the standard alphabet (RFC 4648, "+" and "/", "=" padding).
#include <optional>
#include <string>
#include <string_view>

namespace vk::base64 {

// Padded output, no line breaks. `bytes` is any byte string.
std::string encode(std::string_view bytes);

// Strict decoding: the length is a multiple of four, "=" appears only as the one or two last
// characters that a short last group calls for, no blanks or line breaks, and the unused bits of
// the last character are zero ("QQ==" decodes to "A"; "QR==", "QQ", "Q Q==" do not decode).
// nullopt when the text is not such Base64. The empty text decodes to no bytes.
std::optional<std::string> decode(std::string_view text);

}  // namespace vk::base64
