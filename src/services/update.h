#pragma once
// The launcher's update description on the CDN and the comparison with the running version.
// Installing an update (download, verification, the replace-and-restart script) is the
// update_install command's (shell/update_commands.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/version.h"

namespace vk {

// CDN_BASE_URL + "/launcher/version.json": `version` and `url` required, `notes` and `sha256`
// empty when missing; every member present must be a text.
struct UpdateInfo {
    std::string version, url, notes, sha256;
    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateStatus {
    bool available = false;
    std::string current;
    std::optional<UpdateInfo> info;
};

Result<UpdateInfo> read_update_info(const json::Value& v);
// {"version","url","notes","sha256"}.
void write_update_info(const UpdateInfo& info, json::Writer& w);
// {"available","current","info"}; info null when none.
void write_update_status(const UpdateStatus& status, json::Writer& w);

// The next number of a dotted version text from `pos` on (advancing it): parts that are not an
// unsigned decimal number (empty, words, "4-beta") are skipped without leaving a gap; none once
// the text is used up.
std::optional<std::uint64_t> next_version_number(std::string_view version, std::size_t& pos);
// Number by number from the left, a missing number counting as 0: <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

// True when `text` is exactly 64 bytes and equals the first 64 bytes of `expected` ignoring the
// case of ASCII letters.
bool hex_equal_ignore_case(std::string_view text, std::string_view expected);

// GETs the update description (10 s, no header of the launcher's own) and compares its version
// with kAppVersion. Failures: the client's text when no client can be built, "не удалось
// проверить обновления: {}" when the request fails, "проверка обновлений: HTTP {}" for a status
// outside 2xx, the client's text when the body cannot be read, "error decoding response body"
// when it is no valid description.
Result<UpdateStatus> check_update();

}  // namespace vk
