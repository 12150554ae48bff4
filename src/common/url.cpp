/*
 * Parses an absolute URL in one pass over a cleaned copy of the input. The scheme is read first,
 * the fragment and query are cut off the end, and the remainder is split by scheme into an
 * authority and a path, or an opaque path. Each part is then checked and percent-encoded with its
 * own encode set. parse_host sends bracketed text to the IPv6 parser, takes special-scheme names
 * through percent-decoding, optional UTS #46 conversion and the IPv4 test, and percent-encodes
 * other hosts as opaque text. href is assembled last from the already serialised fields, so it
 * always matches what the Url holds.
 */
#include "common/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/unicode.h"

namespace vk::url {

namespace {

// Every failure that parse returns carries one of these texts, including failures passed up from
// parse_host.
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdna = "invalid international domain name";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects is_hex(c) to be true; any other character gives a meaningless value.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The percent-encode sets, by byte (bytes of multi-byte characters are all above 0x7E).
bool in_c0_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// The sets build on one another. The fragment and query sets each add to the C0 set, the special
// query set adds '\'' to the query set, the path set adds to the query set, and the userinfo set
// adds to the path set.
bool in_query_set(unsigned char b) {
    return in_c0_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
bool in_path_set(unsigned char b) { return in_query_set(b) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
    // The range '[' to '^' covers '[', '\\', ']' and '^'.
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
           (b >= '[' && b <= '^') || b == '|';
}

template <class Set>
void append_encoded(std::string& out, std::string_view text, Set in_set) {
    // Hex digits are uppercase, so a space becomes %20 and byte 0xE9 becomes %E9. '%' is in no
    // set, so text already written as %41 passes through without being encoded twice.
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char b : text) {
        if (in_set(b)) {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        } else {
            out += static_cast<char>(b);
        }
    }
}

// Special schemes get authority parsing, backslashes as separators, domain host processing and the
// special query set.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Used only to drop a port that equals the default. Any other scheme returns none, so an explicit
// port there is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// These bytes are refused in the opaque hosts of non-special URLs. Domain hosts also refuse C0
// controls, '%' and DEL, through forbidden_domain_char.
bool forbidden_host_char(unsigned char b) {
    return b == 0 || b == '\t' || b == '\n' || b == '\r' || b == ' ' || b == '#' || b == '/' || b == ':' ||
           b == '<' || b == '>' || b == '?' || b == '@' || b == '[' || b == '\\' || b == ']' || b == '^' ||
           b == '|';
}
bool forbidden_domain_char(unsigned char b) { return forbidden_host_char(b) || b < 0x20 || b == '%' || b == 0x7F; }

// ----- IPv4 -------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0…") or hexadecimal ("0x…"); values beyond
// 2^32 are held at 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is not a number. A lone "0" stays decimal because the octal test needs two
    // characters, and "0x" leaves an empty hex string that gives 0.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    // Holding the value at 2^32 + 1 stops long inputs from overflowing 64 bits and keeps it above
    // every limit parse_ipv4 tests; the largest of those is 2^32.
    constexpr std::uint64_t cap = (std::uint64_t{1} << 32) + 1;
    for (char c : part) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > cap) value = cap;
    }
    return value;
}

// Always returns at least one part. Example: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a special host must be read as IPv4. One trailing dot is ignored, then the last
// label counts if it is all decimal digits, or "0x" followed only by hex digits. "example.com" is
// false. "1.2.3.4." and "a.0x1F" are true, and "a.0x1F" then fails as IPv4.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        // A host that is only "." has no label to test.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_hex(c)) return false;
        return true;
    }
    return false;
}

Result<std::string> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    // A single trailing dot is allowed ("1.2.3.4."). Empty parts elsewhere fail, because
    // ipv4_number refuses them.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Err(std::string(kBadIpv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Err(std::string(kBadIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Err(std::string(kBadIpv4));
    // The last number fills every byte that the earlier parts leave free. With four parts it must
    // be below 2^8, with two below 2^24, with one below 2^32. Example: "0x7f.1" gives 127 and 1,
    // the limit is 2^24, and the address is (127<<24) + 1, written 127.0.0.1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return Err(std::string(kBadIpv4));
    std::uint64_t address = numbers.back();
    // Earlier parts take the high bytes in order: part i goes into byte 3 - i.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ----- IPv6 -------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
    // Pieces are filled from left to right. compress records the piece index where "::" stood, and
    // the pieces written after it are moved to the end once parsing is done.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    const auto fail = [] { return Err(std::string(kBadIpv6)); };

    // A leading colon must begin "::"; a single ':' at the start is refused.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail();
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return fail();
        if (at(p) == ':') {
            // A second "::" is refused.
            if (compress) return fail();
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Up to four hex digits form one piece. A fifth digit stays at p and fails the next test,
        // because it is neither '.', ':' nor the end.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        // A '.' after the digits marks an embedded IPv4 tail. p is moved back to the start of
        // those digits, which are read again as decimal. The four numbers fill two pieces, so at
        // most six pieces may come before them.
        if (at(p) == '.') {
            if (length == 0) return fail();
            p -= length;
            if (piece > 6) return fail();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail();
                }
                if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return fail();
                while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
                    const unsigned n = static_cast<unsigned>(at(p) - '0');
                    // A leading zero followed by more digits ("01") is refused, and each number
                    // must stay at or below 255.
                    if (!v4)
                        v4 = n;
                    else if (*v4 == 0)
                        return fail();
                    else
                        v4 = *v4 * 10 + n;
                    if (*v4 > 255) return fail();
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail();
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single trailing ':' ("1:") is refused.
            if (at(p) == -1) return fail();
        } else if (at(p) != -1) {
            return fail();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces written after "::" to the end of the address. Example: for "::1", compress
    // is 1 and piece is 2, so one swap moves address[1] to address[7], giving 0:0:0:0:0:0:0:1.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }

    // The first longest run of two or more zero pieces is written "::".
    std::optional<std::size_t> run_start;
    // Starting at 1 means only a run of two or more zero pieces is compressed. The strict '>'
    // keeps the first of several equal runs.
    std::size_t run_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > run_len) {
            run_start = i;
            run_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        // Zero pieces inside the compressed run are skipped. The "::" written at index 0, or the
        // ':' written after the previous piece's own ':', makes up the "::". Example: "::1" is
        // written "[::1]".
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (run_start && *run_start == i) {
            out += (i == 0) ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        // Pieces are written in lowercase hex without leading zeros; a zero piece still gives one
        // digit.
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    out += "]";
    return out;
}

// ----- hosts ------------------------------------------------------------------------------

// The standard's "domain to ASCII": UTS #46 processing, non-transitional, with the bidi and
// joiner checks and without the hyphen, STD3 and DNS-length checks. "ведкоран.рф" gives
// "xn--80adbpfbe7a.xn--p1ai".
Result<std::string> domain_to_ascii(std::string_view domain) {
    // The converter is opened once and shared by all later calls. If ICU could not open it, every
    // host that needs conversion is refused.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    if (!idna) return Err(std::string(kBadIdna));
    // ICU reports these error bits, but they are ignored here to match the checks left out above.
    constexpr std::uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // This is a first guess at the output size. On U_BUFFER_OVERFLOW_ERROR, ICU returns the length
    // it needs, the buffer is resized to it, and the call is made a second and final time.
    std::string out(domain.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                   static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kNotChecked) != 0) return Err(std::string(kBadIdna));
        out.resize(static_cast<std::size_t>(length));
        // A conversion that succeeds but produces no output is reported as an empty host.
        if (out.empty()) return Err(std::string(kEmptyHost));
        return out;
    }
    return Err(std::string(kBadIdna));
}

// Whether a domain needs the full conversion: characters outside ASCII, or a label in the
// "xn--" form, which must decode to a valid name.
bool needs_idna(std::string_view domain) {
    // An ASCII name without an "xn--" label skips ICU and is only lower-cased, so "Example.COM"
    // becomes "example.com".
    for (unsigned char b : domain)
        if (b >= 0x80) return true;
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && unicode::ascii_lower(label.substr(0, 4)) == "xn--") return true;
    return false;
}

Result<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        // The brackets must enclose the whole host, and the text between them is parsed as IPv6.
        if (input.back() != ']' || input.size() < 2) return Err(std::string(kBadIpv6));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of non-special schemes are opaque. They are refused if they hold a forbidden byte;
    // otherwise control and non-ASCII bytes are percent-encoded, and the host is never decoded or
    // lower-cased.
    if (!special) {
        for (unsigned char b : input)
            if (forbidden_host_char(b)) return Err(std::string(kBadDomainChar));
        std::string out;
        append_encoded(out, input, in_c0_set);
        return out;
    }
    // Special hosts are percent-decoded first. "ex%61mple.com" and "example.com" therefore give
    // the same host, and an encoded forbidden byte such as %2F is caught by the check below.
    const std::string domain = percent_decode(input);
    std::string ascii;
    if (needs_idna(domain)) {
        auto converted = domain_to_ascii(domain);
        if (!converted) return Err(converted.error());
        ascii = std::move(converted).value();
    } else {
        ascii = unicode::ascii_lower(domain);
    }
    if (ascii.empty()) return Err(std::string(kEmptyHost));
    // The check runs on the ASCII result after any IDNA conversion, so it covers the converted
    // name as well as the decoded input.
    for (unsigned char b : ascii)
        if (forbidden_domain_char(b)) return Err(std::string(kBadDomainChar));
    // A name whose last label is numeric must parse as IPv4 or fail; "1.2.3" is never kept as a
    // domain.
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

// ----- paths ------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || unicode::ascii_lower(s) == "%2e"; }
// The test runs on the already encoded buffer and ignores case, so both %2e and %2E count as a
// dot.
bool is_double_dot(std::string_view s) {
    const std::string l = unicode::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The segments of a hierarchical path (after the one separator that starts it).
std::vector<std::string> parse_path(std::string_view in, bool special) {
    // Characters are percent-encoded one at a time into the current segment, which ends at a
    // separator or at the end of input. ".." removes the previous segment and "." is dropped;
    // either one at the end leaves an empty last segment, so the path ends in '/'. Example:
    // "a/./b/../c" gives a and c, and "a/.." gives one empty segment, written "/".
    std::vector<std::string> segments;
    std::string buffer;
    auto separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    for (std::size_t i = 0; i <= in.size(); ++i) {
        const bool end = i == in.size();
        if (end || separator(in[i])) {
            if (is_double_dot(buffer)) {
                // A ".." at the root has nothing to remove and is dropped.
                if (!segments.empty()) segments.pop_back();
                if (end) segments.emplace_back();
            } else if (is_single_dot(buffer) && end) {
                segments.emplace_back();
            } else if (!is_single_dot(buffer)) {
                segments.push_back(buffer);
            }
            buffer.clear();
        } else {
            // Encoding one byte at a time is enough because every set decides byte by byte.
            append_encoded(buffer, in.substr(i, 1), in_path_set);
        }
    }
    return segments;
}

}  // namespace

Result<Url> parse(std::string_view raw) {
    // Leading and trailing C0 controls and blanks go, and so do tabs and line breaks anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url u;
    std::size_t colon = 0;
    // Only absolute URLs are accepted. The scheme must start with a letter and run up to a ':'
    // over letters, digits, '+', '-' and '.'. Anything else, including a missing ':', is reported
    // as a relative URL without a base.
    if (input.empty() || !is_alpha(input[0])) return Err(std::string(kNoBase));
    for (colon = 1; colon < input.size(); ++colon) {
        const char c = input[colon];
        if (c == ':') break;
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return Err(std::string(kNoBase));
    }
    if (colon == input.size()) return Err(std::string(kNoBase));
    // The scheme is lower-cased before any comparison with scheme names.
    u.scheme = unicode::ascii_lower(std::string_view(input).substr(0, colon));
    const bool special = is_special(u.scheme);

    std::string_view rest = std::string_view(input).substr(colon + 1);
    // The fragment and the query come off the end first; neither takes part in what follows.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string f;
        append_encoded(f, rest.substr(hash + 1), in_fragment_set);
        u.fragment = std::move(f);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> raw_query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        raw_query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };

    // opaque marks a path that is not split into segments. has_path_state is cleared when a
    // non-special URL has no path at all, so its path stays empty instead of becoming "/".
    bool opaque = false;
    std::vector<std::string> segments;
    std::string_view path_in;
    bool has_path_state = true;

    std::optional<std::string_view> authority;
    if (u.scheme == "file") {
        if (!rest.empty() && is_sep(rest[0]) && rest.size() >= 2 && is_sep(rest[1])) {
            std::string_view after = rest.substr(2);
            std::size_t end = 0;
            while (end < after.size() && !is_sep(after[end])) ++end;
            std::string_view host = after.substr(0, end);
            const bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
            if (drive) {
                u.host = "";
                path_in = after;
            } else {
                if (host.empty()) {
                    u.host = "";
                } else {
                    auto h = parse_host(host, true);
                    if (!h) return Err(h.error());
                    // "localhost" is stored as the empty host.
                    u.host = (*h == "localhost") ? std::string() : *h;
                }
                path_in = after.substr(end);
            }
        } else {
            u.host = "";
            path_in = rest;
        }
    } else if (special) {
        // Special schemes skip any number of slashes or backslashes before the authority, so
        // "http:example.com" and "http:\\\\example.com" both give the host example.com.
        std::size_t start = 0;
        while (start < rest.size() && is_sep(rest[start])) ++start;
        rest = rest.substr(start);
        std::size_t end = 0;
        while (end < rest.size() && !is_sep(rest[end])) ++end;
        authority = rest.substr(0, end);
        path_in = rest.substr(end);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest = rest.substr(2);
        std::size_t end = rest.find('/');
        if (end == std::string_view::npos) end = rest.size();
        authority = rest.substr(0, end);
        path_in = rest.substr(end);
        if (path_in.empty()) has_path_state = false;
    } else if (!rest.empty() && rest[0] == '/') {
        path_in = rest;
    } else {
        // Anything else, such as "mailto:x", is an opaque path kept as written except for C0 and
        // non-ASCII bytes.
        opaque = true;
        append_encoded(u.path, rest, in_c0_set);
    }

    if (authority) {
        std::string_view auth = *authority;
        std::string_view host_port = auth;
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view info = auth.substr(0, at);
            host_port = auth.substr(at + 1);
            if (host_port.empty()) return Err(std::string(kEmptyHost));
            auto c = info.find(':');
            append_encoded(u.username, info.substr(0, c), in_userinfo_set);
            if (c != std::string_view::npos) append_encoded(u.password, info.substr(c + 1), in_userinfo_set);
        }
        std::optional<std::size_t> port_colon;
        bool in_brackets = false;
        // A ':' inside brackets belongs to an IPv6 host; the first ':' outside them starts the
        // port.
        for (std::size_t i = 0; i < host_port.size(); ++i) {
            const char c = host_port[i];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            if (c == ':' && !in_brackets) {
                port_colon = i;
                break;
            }
        }
        std::string_view host = host_port.substr(0, port_colon.value_or(host_port.size()));
        if (host.empty() && (special || port_colon)) return Err(std::string(kEmptyHost));
        if (host.empty()) {
            u.host = "";
        } else {
            auto h = parse_host(host, special);
            if (!h) return Err(h.error());
            u.host = std::move(h).value();
        }
        if (port_colon) {
            std::string_view digits = host_port.substr(*port_colon + 1);
            // An empty port after ':' is dropped. Parsing stops as soon as the value passes 65535,
            // so a long run of digits cannot overflow.
            if (!digits.empty()) {
                std::uint32_t port = 0;
                for (char c : digits) {
                    if (!is_digit(c)) return Err(std::string(kBadPort));
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    if (port > 65535) return Err(std::string(kBadPort));
                }
                if (default_port(u.scheme) != port) u.port = static_cast<std::uint16_t>(port);
            }
        }
    }

    if (!opaque) {
        // The separator at the start of the path is removed because each segment gets its '/' back
        // when the path is rebuilt. A non-special URL with nothing after its authority keeps an
        // empty path.
        if (special && !path_in.empty() && is_sep(path_in[0])) path_in.remove_prefix(1);
        else if (!special && !path_in.empty() && path_in[0] == '/') path_in.remove_prefix(1);
        else if (!special && path_in.empty()) has_path_state = false;
        if (has_path_state) segments = parse_path(path_in, special);
        for (const auto& s : segments) u.path += "/" + s;
    }

    if (raw_query) {
        std::string q;
        if (special)
            append_encoded(q, *raw_query, in_special_query_set);
        else
            append_encoded(q, *raw_query, in_query_set);
        u.query = std::move(q);
    }

    u.href = u.scheme + ":";
    if (u.host) {
        u.href += "//";
        // The '@' is written only when there is a username or password; an empty password drops
        // the ':'.
        if (!u.username.empty() || !u.password.empty()) {
            u.href += u.username;
            if (!u.password.empty()) u.href += ":" + u.password;
            u.href += "@";
        }
        u.href += *u.host;
        if (u.port) u.href += ":" + std::to_string(*u.port);
    } else if (!opaque && segments.size() > 1 && segments[0].empty()) {
        u.href += "/.";
    }
    u.href += u.path;
    if (u.query) u.href += "?" + *u.query;
    if (u.fragment) u.href += "#" + *u.fragment;
    return u;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Only a '%' followed by two hex digits is decoded. Decoded bytes are not looked at again, so
    // "%2541" gives "%41".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace vk::url
