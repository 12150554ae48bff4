#pragma once
// The records of a version JSON (the official per-version metadata of Minecraft, and NeoForge's
// document of the same shape that names its parent in `inheritsFrom`), their reader, and the
// rule evaluation that decides whether a library or an argument applies on this system (Linux).
// Only the members the launcher uses are read; every other member is skipped.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vk {

// An operating-system condition; only the system's name is read.
struct OsRule {
    std::optional<std::string> name;
};

struct Rule {
    std::string action;                  // "allow" or anything else (disallow)
    std::optional<OsRule> os;
    std::optional<json::Value> features;  // kept as written
};

// One downloadable file.
struct LibArtifact {
    std::optional<std::string> path;  // below the libraries folder
    std::optional<std::string> url;
    std::optional<std::string> sha1;
    std::optional<std::uint64_t> size;
};

struct Downloads {
    std::optional<LibArtifact> artifact;
    // Classifier name → artifact (a name given twice keeps its last value).
    std::optional<std::map<std::string, LibArtifact>> classifiers;
};

struct LibEntry {
    std::optional<std::vector<Rule>> rules;
    std::optional<Downloads> downloads;
};

// Argument entries are kept as their JSON values: a text, or {rules, value}. The command line
// interprets them.
struct Args {
    std::optional<std::vector<json::Value>> game;
    std::optional<std::vector<json::Value>> jvm;
};

struct ClientDownloads {
    LibArtifact client;
};

struct AssetIndex {
    std::string url;
};

struct VersionJson {
    std::string id;    // "" when absent
    std::string type;  // "" when absent
    std::optional<std::string> assets;  // the asset index id
    std::string mainClass;
    std::optional<ClientDownloads> downloads;
    std::optional<AssetIndex> assetIndex;
    std::vector<LibEntry> libraries;
    std::optional<Args> arguments;
    std::optional<std::string> inheritsFrom;
};

// Record readers of a parsed value (object or positional form). The command line reads its
// argument entries' rules with read_rule.
Result<OsRule> read_os_rule(const json::Value& v);
Result<Rule> read_rule(const json::Value& v);
Result<LibArtifact> read_lib_artifact(const json::Value& v);
Result<Downloads> read_downloads(const json::Value& v);
Result<LibEntry> read_lib_entry(const json::Value& v);
Result<Args> read_args(const json::Value& v);
Result<ClientDownloads> read_client_downloads(const json::Value& v);
Result<AssetIndex> read_asset_index(const json::Value& v);
Result<VersionJson> read_version_json_value(const json::Value& v);

// Parses a whole version JSON document. The failure is the JSON reader's text with its position
// ("missing field `mainClass` at line 1 column 30"); nothing is read partially.
Result<VersionJson> read_version_json(std::string_view text);

// Whether a library or argument with these rules applies on Linux: no rules or none → true;
// otherwise the last applying rule decides (allow → true, any other action → false) and a list
// in which no rule applies answers false. A rule whose `features` is a non-empty object is
// skipped; a rule applies when it names no system or names exactly "linux".
bool rules_allow(const std::optional<std::vector<Rule>>& rules);
bool rules_allow(const std::vector<Rule>& rules);

// Why a library's artifact cannot be placed below the libraries folder: "library without a
// path: {url}" when it names no path (or an empty one), "unsafe library path: {path}" when the
// path is absolute, holds a NUL or climbs out with "..". None for a path that stays inside.
std::optional<std::string> library_path_problem(const LibArtifact& artifact);

// The asset index id of a version: its `assets`, or "legacy" when it has none.
std::string asset_index_id_or_legacy(const std::optional<std::string>& assets);

}  // namespace vk
