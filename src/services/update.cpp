/*
 * Reads and writes the launcher's update description, compares dotted version texts and asks the
 * CDN whether a newer launcher exists. check_update fetches the description, reads it with
 * read_update_info and sets available with compare_versions against the running version.
 * compare_versions walks both texts with next_version_number, which hands each dot-separated part
 * to parse_u64.
 */
#include "services/update.h"

#include <charconv>

#include "common/endpoints.h"
#include "common/unicode.h"
#include "services/http.h"

namespace vk {

namespace {

// A part counts only when it is wholly an unsigned decimal. from_chars takes no sign, so "-1" and
// "+1" fail. "4-beta" fails because parsing stops at the dash, and a value above 2^64−1 fails as
// out of range; the caller then skips the part.
std::optional<std::uint64_t> parse_u64(std::string_view part) {
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

Result<UpdateInfo> read_update_info(const json::Value& v) {
    UpdateInfo info;
    json::Record r("UpdateInfo");
    r.required("version", info.version)
        .required("url", info.url)
        .defaulted("notes", info.notes, std::string())
        .defaulted("sha256", info.sha256, std::string());
    return r.read(v, info);
}

void write_update_info(const UpdateInfo& info, json::Writer& w) {
    w.begin_object()
        .member("version", info.version)
        .member("url", info.url)
        .member("notes", info.notes)
        .member("sha256", info.sha256)
        .end_object();
}

void write_update_status(const UpdateStatus& status, json::Writer& w) {
    w.begin_object().member("available", status.available).member("current", status.current);
    w.member("info", status.info, write_update_info);
    w.end_object();
}

std::optional<std::uint64_t> next_version_number(std::string_view version, std::size_t& pos) {
    // The test is <=, so an empty text or one ending in a dot still reads one empty part, which is
    // skipped; pos then passes the end and the loop stops. Example: "1.beta.3" from 0 yields 1
    // (pos 2); the next call skips "beta" and yields 3 (pos 9).
    while (pos <= version.size()) {
        std::size_t dot = version.find('.', pos);
        if (dot == std::string_view::npos) dot = version.size();
        const std::string_view part = version.substr(pos, dot - pos);
        pos = dot + 1;
        if (auto n = parse_u64(part)) return n;
    }
    return std::nullopt;
}

int compare_versions(std::string_view a, std::string_view b) {
    std::size_t pa = 0, pb = 0;
    for (;;) {
        const auto na = next_version_number(a, pa);
        const auto nb = next_version_number(b, pb);
        // The loop ends only when both texts are used up. Until then a missing number counts as 0,
        // so "1.2" equals "1.2.0", and "1.10" beats "1.9" because 10 > 9.
        if (!na && !nb) return 0;
        const std::uint64_t x = na.value_or(0), y = nb.value_or(0);
        if (x != y) return x < y ? -1 : 1;
    }
}

bool hex_equal_ignore_case(std::string_view text, std::string_view expected) {
    // A longer expected text is compared by its first 64 bytes only; a shorter one never matches.
    if (text.size() != 64 || expected.size() < 64) return false;
    return unicode::ascii_lower(text) == unicode::ascii_lower(expected.substr(0, 64));
}

Result<UpdateStatus> check_update() {
    auto client = http::Client::build(http::clients::update_description());
    if (!client) return Err(client.error());
    std::string base = endpoints::cdn_base_url();
    auto response = client->get(base + "/launcher/version.json");
    if (!response) return Err("не удалось проверить обновления: " + response.error());
    if (!response->success()) return Err("проверка обновлений: HTTP " + http::status_text(response->status));
    if (response->body_error) return Err(*response->body_error);
    auto parsed = json::parse(response->body, json::Positions::Drop);
    if (!parsed) return Err(http::http_error_text(http::FailureKind::decode));
    auto info = read_update_info(*parsed);
    if (!info) return Err(http::http_error_text(http::FailureKind::decode));
    UpdateStatus status;
    // Only a strictly newer remote version sets available. An equal or older one still returns its
    // description in info.
    status.available = compare_versions(info->version, kAppVersion) > 0;
    status.current = std::string(kAppVersion);
    status.info = std::move(info).value();
    return status;
}

}  // namespace vk
