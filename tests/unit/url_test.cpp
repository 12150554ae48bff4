#include "common/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

struct Case {
    std::string input;
    std::string host;  // expected host, or the failure text when href is empty
    std::string href;
};

void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto u = url::parse(c.input);
        if (c.href.empty()) {
            ASSERT_FALSE(u.ok()) << c.input;
            EXPECT_EQ(u.error(), c.host) << c.input;
            continue;
        }
        ASSERT_TRUE(u.ok()) << c.input << ": " << u.error();
        EXPECT_EQ(u->href, c.href) << c.input;
        EXPECT_EQ(u->host.value_or(""), c.host) << c.input;
    }
}

TEST(UrlParse, HostsAsBrowsersReadThem) {
    const std::vector<Case> cases = {
        {"https://cdn.velkoran.net/launcher/v.bin", "cdn.velkoran.net", "https://cdn.velkoran.net/launcher/v.bin"},
        {"HTTPS://CDN.Velkoran.NET/A", "cdn.velkoran.net", "https://cdn.velkoran.net/A"},
        {"  https://velkoran.net\t/x\n ", "velkoran.net", "https://velkoran.net/x"},
        {"https://velkoran.net", "velkoran.net", "https://velkoran.net/"},
        {"https://velkoran.net:443/x", "velkoran.net", "https://velkoran.net/x"},
        {"https://velkoran.net:8443/x", "velkoran.net", "https://velkoran.net:8443/x"},
        {"https://velkoran%2Enet/x", "velkoran.net", "https://velkoran.net/x"},
        // Backslashes are slashes: the host ends before them, whatever follows.
        {"https://evil.example\\@velkoran.net/", "evil.example", "https://evil.example/@velkoran.net/"},
        {"https://velkoran.net@evil.example/", "evil.example", "https://velkoran.net@evil.example/"},
        {"https://u:p@a@evil.example/", "evil.example", "https://u:p%40a@evil.example/"},
        {"https:\\\\\\velkoran.net/x", "velkoran.net", "https://velkoran.net/x"},
        {"https:velkoran.net/x", "velkoran.net", "https://velkoran.net/x"},
        {"https://velkoran.net#@evil.example", "velkoran.net", "https://velkoran.net/#@evil.example"},
        {"https://velkoran.net?@evil.example", "velkoran.net", "https://velkoran.net/?@evil.example"},
        // Numeric hosts in any spelling come out dotted.
        {"https://2130706433/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://0x7f.1/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://0177.0.0.01/", "127.0.0.1", "https://127.0.0.1/"},
        {"https://127.0.0.1./", "127.0.0.1", "https://127.0.0.1/"},
        {"https://[0:0::1]/", "[::1]", "https://[::1]/"},
        {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", "https://[1:0:0:2::3]/"},
        {"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", "https://[::ffff:7f00:1]/"},
        // Paths, queries and fragments.
        {"https://h/a/./b/../c/%2e%2E/d", "h", "https://h/a/d"},
        {"https://h/a b\"<>`{}?q r'\"#f g`", "h", "https://h/a%20b%22%3C%3E%60%7B%7D?q%20r%27%22#f%20g%60"},
        {"https://h/ä", "h", "https://h/%C3%A4"},
        {"foo://Host/p", "Host", "foo://Host/p"},
        {"mailto:someone@example.net", "", "mailto:someone@example.net"},
        // Failures.
        {"", "relative URL without a base", ""},
        {"/launcher/v.bin", "relative URL without a base", ""},
        {"velkoran.net/x", "relative URL without a base", ""},
        {"https://", "empty host", ""},
        {"https://user@/x", "empty host", ""},
        {"https://:443/x", "empty host", ""},
        {"https://h:99999/", "invalid port number", ""},
        {"https://h:44a/", "invalid port number", ""},
        {"https://256.0.0.1/", "invalid IPv4 address", ""},
        {"https://1.2.3.4.5/", "invalid IPv4 address", ""},
        {"https://0x/", "0.0.0.0", "https://0.0.0.0/"},
        {"https://[::1/", "invalid IPv6 address", ""},
        {"https://[1::2::3]/", "invalid IPv6 address", ""},
        {"https://a b/", "invalid domain character", ""},
        {"https://a%25b/", "invalid domain character", ""},
        {"https://a<b/", "invalid domain character", ""},
    };
    check_cases(cases);
}

// A literal with its NUL bytes kept.
template <std::size_t N>
std::string with_nuls(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(UrlParse, BlanksAroundAndInternationalHosts) {
    const std::vector<Case> cases = {
        // C0 controls and blanks at either end go; DEL is no control of that kind.
        {with_nuls("\0\x01\x1f https://velkoran.net/a \x1f\0"), "velkoran.net", "https://velkoran.net/a"},
        {" \thttps://velkoran.net", "velkoran.net", "https://velkoran.net/"},
        {"https://velkoran.net/x\x7f", "velkoran.net", "https://velkoran.net/x%7F"},
        // Hosts outside ASCII take their ASCII form, mapped first (case, full-width letters).
        {"https://ведкоран.рф/", "xn--80adgd0atfq.xn--p1ai", "https://xn--80adgd0atfq.xn--p1ai/"},
        {"https://ВЕДКОРАН.РФ/", "xn--80adgd0atfq.xn--p1ai", "https://xn--80adgd0atfq.xn--p1ai/"},
        {"https://обновление.velkoran.net/v.bin", "xn--90acjaoqmddc.velkoran.net",
         "https://xn--90acjaoqmddc.velkoran.net/v.bin"},
        {"https://ex%C3%A4mple.com/", "xn--exmple-cua.com", "https://xn--exmple-cua.com/"},
        {"https://faß.de/", "xn--fa-hia.de", "https://xn--fa-hia.de/"},
        {"https://\xEF\xBC\xA5xample.com/", "example.com", "https://example.com/"},
        {"https://XN--80ADGD0ATFQ.xn--p1ai:8443/", "xn--80adgd0atfq.xn--p1ai", "https://xn--80adgd0atfq.xn--p1ai:8443/"},
        {"https://-x.ру/", "-x.xn--p1ag", "https://-x.xn--p1ag/"},
        {"https://ab--c.net/", "ab--c.net", "https://ab--c.net/"},
        // What cannot be converted is refused.
        {"https://a\xE2\x80\x8D.net/", "invalid international domain name", ""},
        {"https://\xFF.net/", "invalid international domain name", ""},
        {"https://xn--a.net/", "invalid international domain name", ""},
        {"https://ве дкоран.рф/", "invalid domain character", ""},
        {"https://\xC2\xAD/", "empty host", ""},
    };
    check_cases(cases);
}

TEST(UrlParse, SchemePortAndParts) {
    auto u = url::parse("HtTpS://user:pa%20ss@Host.Example:8443/p/q?x=1#frag");
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pa%20ss");
    EXPECT_EQ(u->host, "host.example");
    EXPECT_EQ(u->port, 8443);
    EXPECT_EQ(u->path, "/p/q");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "frag");

    auto http = url::parse("http://h:80/");
    ASSERT_TRUE(http.ok());
    EXPECT_FALSE(http->port.has_value());
    EXPECT_EQ(url::parse("file:///etc/passwd")->href, "file:///etc/passwd");
    EXPECT_EQ(url::parse("file:///etc/passwd")->host, "");
}

}  // namespace
}  // namespace vk
