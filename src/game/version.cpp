/*
 * Reads a version JSON into its records, each reader binding member names to fields through a
 * json::Record and handing nested members to the next reader (version → library entry → downloads
 * → artifact, and rule → OS rule). Any failure anywhere ends the read with that error, so a caller
 * gets a whole record or none. rules_allow then decides per library or argument whether it applies
 * on Linux, and library_path_problem checks that an artifact's path stays below the libraries
 * folder.
 */
#include "game/version.h"

#include <algorithm>
#include <utility>

namespace vk {

namespace {

// A JSON object read as a map from member name to a value of `read`; a name given twice keeps
// its last value, as a generic map does.
template <class F>
Result<std::map<std::string, json::ReadType<F>>> read_map(const json::Value& v, F read) {
    // The error names "a map" as the expected type, so a classifiers member that is an array or
    // text fails the whole library entry.
    if (!v.is_object()) return json::invalid_type(v, "a map");
    std::map<std::string, json::ReadType<F>> out;
    for (const json::Member& m : v.members()) {
        auto r = read(m.value);
        // The first member whose value fails ends the map read with that error; earlier members
        // are dropped with it.
        if (!r) return Err(r.error());
        out.insert_or_assign(m.key, std::move(r).value());
    }
    return out;
}

}  // namespace

Result<OsRule> read_os_rule(const json::Value& v) {
    OsRule o;
    json::Record r("OsRule");
    r.optional("name", o.name);
    return r.read(v, o);
}

Result<Rule> read_rule(const json::Value& v) {
    Rule rule;
    json::Record r("Rule");
    r.required("action", rule.action).optional("os", rule.os, read_os_rule).defaulted_none("features", rule.features);
    return r.read(v, rule);
}

Result<LibArtifact> read_lib_artifact(const json::Value& v) {
    LibArtifact a;
    json::Record r("LibArtifact");
    r.optional("path", a.path).optional("url", a.url).optional("sha1", a.sha1).optional("size", a.size);
    return r.read(v, a);
}

Result<Downloads> read_downloads(const json::Value& v) {
    Downloads d;
    json::Record r("Downloads");
    r.optional("artifact", d.artifact, read_lib_artifact)
        .optional("classifiers", d.classifiers,
                  [](const json::Value& m) { return read_map(m, read_lib_artifact); });
    return r.read(v, d);
}

Result<LibEntry> read_lib_entry(const json::Value& v) {
    LibEntry e;
    json::Record r("LibEntry");
    r.optional("rules", e.rules, json::list_of(read_rule)).optional("downloads", e.downloads, read_downloads);
    return r.read(v, e);
}

Result<Args> read_args(const json::Value& v) {
    Args a;
    json::Record r("Args");
    r.defaulted_none("game", a.game).defaulted_none("jvm", a.jvm);
    return r.read(v, a);
}

Result<ClientDownloads> read_client_downloads(const json::Value& v) {
    ClientDownloads d;
    json::Record r("ClientDownloads");
    r.required("client", d.client, read_lib_artifact);
    return r.read(v, d);
}

Result<AssetIndex> read_asset_index(const json::Value& v) {
    AssetIndex a;
    json::Record r("AssetIndex");
    r.required("url", a.url);
    return r.read(v, a);
}

Result<VersionJson> read_version_json_value(const json::Value& v) {
    VersionJson j;
    json::Record r("VersionJson");
    r.defaulted("id", j.id, "")
        .defaulted("type", j.type, "")
        .defaulted_none("assets", j.assets)
        .required("mainClass", j.mainClass)
        .defaulted_none("downloads", j.downloads, read_client_downloads)
        .defaulted_none("assetIndex", j.assetIndex, read_asset_index)
        .required("libraries", j.libraries, json::list_of(read_lib_entry))
        .optional("arguments", j.arguments, read_args)
        .defaulted_none("inheritsFrom", j.inheritsFrom);
    return r.read(v, j);
}

Result<VersionJson> read_version_json(std::string_view text) {
    return json::read_text(text, read_version_json_value);
}

bool rules_allow(const std::vector<Rule>& rules) {
    if (rules.empty()) return true;
    bool verdict = false;
    // Rules are read in order and each applying one overwrites the verdict. For example, [allow]
    // then [disallow, os "linux"] gives true then false, so false; a lone [allow, os "osx"] never
    // applies and also gives false.
    for (const Rule& rule : rules) {
        // A rule tied to launcher features (demo mode, custom resolution, ...) says nothing
        // about whether a library or argument applies to this system.
        if (rule.features && rule.features->is_object() && !rule.features->members().empty()) continue;
        // A rule with an os object that holds no name counts as applying, the same as a rule
        // without os.
        const bool applies = !rule.os || !rule.os->name || *rule.os->name == "linux";
        if (!applies) continue;
        verdict = rule.action == "allow";
    }
    return verdict;
}

bool rules_allow(const std::optional<std::vector<Rule>>& rules) {
    return !rules || rules_allow(*rules);
}

std::optional<std::string> library_path_problem(const LibArtifact& artifact) {
    // The url serves only the message; with no url the message ends right after "path: ".
    const std::string url = artifact.url.value_or("");
    if (!artifact.path || artifact.path->empty()) return "library without a path: " + url;
    const std::string& path = *artifact.path;
    auto unsafe = [&] { return std::optional<std::string>("unsafe library path: " + path); };
    if (path.front() == '/' || path.find('\0') != std::string::npos) return unsafe();
    // Count the levels below the libraries folder, component by component: the file must end up
    // at least one level down, and no prefix may climb above the folder itself.
    int depth = 0;
    std::size_t i = 0;
    // The bound is <= so the part after the last slash is counted too; a trailing slash yields an
    // empty part, which is skipped like ".".
    while (i <= path.size()) {
        // find gives npos past the last slash; clamping to the size makes that final part run to
        // the end.
        const std::size_t slash = std::min(path.find('/', i), path.size());
        const std::string_view part(path.data() + i, slash - i);
        if (part == "..") {
            // Checking after each part catches an early climb that later parts would cancel:
            // "../a/b" fails at the first part even though it ends at depth 1.
            if (--depth < 0) return unsafe();
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        i = slash + 1;
    }
    // Depth 0 means the path names the folder itself, as "." or "a/.." do; "a/../b.jar" ends at
    // depth 1 and passes.
    if (depth <= 0) return unsafe();
    return std::nullopt;
}

std::string asset_index_id_or_legacy(const std::optional<std::string>& assets) {
    return assets ? *assets : std::string("legacy");
}

}  // namespace vk
