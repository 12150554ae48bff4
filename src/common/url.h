#pragma once
// Absolute URLs read the way browsers read them (the WHATWG URL Standard's basic parser without
// a base URL): scheme lower-cased, backslashes taken as slashes in http(s)/ws(s)/ftp/file URLs,
// hosts percent-decoded, lower-cased and checked, IPv4 hosts in any of their numeric spellings
// written dotted, IPv6 hosts compressed, default ports dropped, "." and ".." path segments
// resolved and unsafe characters percent-encoded. Checking a URL's host and then fetching
// `href` means the host that was checked is the host that is contacted.
//
// Leading and trailing C0 controls and blanks are stripped. Hosts with characters outside ASCII
// (and "xn--" labels) go through UTS #46 to their ASCII form ("ведкоран.рф" becomes
// "xn--80adbpfbe7a.xn--p1ai"); one that cannot be converted is refused ("invalid international
// domain name").
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vk::url {

struct Url {
    std::string scheme;    // lower case, without ':'
    std::string username;  // percent-encoded
    std::string password;  // percent-encoded
    std::optional<std::string> host;  // serialised: "example.net", "10.0.0.1", "[::1]"
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    std::string path;      // serialised, "/a/b" (or the opaque path of "mailto:x")
    std::optional<std::string> query;     // without '?'
    std::optional<std::string> fragment;  // without '#'
    std::string href;      // the whole URL, serialised
};

// Parses `input` as an absolute URL. Failures read like the Rust url crate's: "relative URL
// without a base", "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name".
Result<Url> parse(std::string_view input);

// "%41b%2F" → "Ab/"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace vk::url
