#include "game/version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    return read_file(fs::path(VK_SOURCE_DIR) / "tests/support/fixtures/version" / name).value();
}

// A minimal document with `body` spliced in after the required members.
std::string doc(const std::string& body) {
    return R"({"mainClass":"M","libraries":[])" + (body.empty() ? "" : "," + body) + "}";
}

TEST(VersionJson, ReadsTheGoldenDocument) {
    auto r = read_version_json(fixture("mini.json"));
    ASSERT_TRUE(r.ok()) << r.error();
    const VersionJson& v = *r;
    EXPECT_EQ(v.id, "1.21.1");
    EXPECT_EQ(v.type, "release");
    EXPECT_EQ(v.assets, "17");
    EXPECT_EQ(v.mainClass, "net.minecraft.client.main.Main");
    EXPECT_FALSE(v.inheritsFrom.has_value());
    ASSERT_TRUE(v.assetIndex.has_value());
    EXPECT_EQ(v.assetIndex->url,
              "https://piston-meta.mojang.com/v1/packages/fab15439bdef669e389e25e815eee8f1b2aa915e/17.json");
    ASSERT_TRUE(v.downloads.has_value());
    EXPECT_EQ(v.downloads->client.sha1, "30c73b1c5da787909b2f73340419861d8daef68c");
    EXPECT_EQ(v.downloads->client.size, 26836906u);
    EXPECT_FALSE(v.downloads->client.path.has_value());

    ASSERT_EQ(v.libraries.size(), 4u);
    const LibEntry& logging = v.libraries[0];
    EXPECT_FALSE(logging.rules.has_value());
    ASSERT_TRUE(logging.downloads && logging.downloads->artifact);
    EXPECT_EQ(logging.downloads->artifact->path, "com/mojang/logging/1.2.7/logging-1.2.7.jar");
    EXPECT_EQ(logging.downloads->artifact->size, 15343u);
    EXPECT_FALSE(logging.downloads->classifiers.has_value());

    const LibEntry& lwjgl = v.libraries[1];
    ASSERT_TRUE(lwjgl.downloads && lwjgl.downloads->classifiers);
    const auto& classifiers = *lwjgl.downloads->classifiers;
    ASSERT_EQ(classifiers.size(), 2u);
    EXPECT_EQ(classifiers.at("natives-linux").path, "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar");
    EXPECT_EQ(classifiers.at("natives-linux").size, 114627u);
    EXPECT_FALSE(classifiers.at("natives-windows").sha1.has_value());

    const LibEntry& mac = v.libraries[2];
    ASSERT_TRUE(mac.rules.has_value());
    ASSERT_EQ(mac.rules->size(), 1u);
    EXPECT_EQ((*mac.rules)[0].action, "allow");
    EXPECT_EQ((*mac.rules)[0].os->name, "osx");
    EXPECT_FALSE(rules_allow(mac.rules));

    EXPECT_FALSE(v.libraries[3].downloads.has_value());  // only a name, which is not read

    // Argument entries stay as written, texts and rule objects alike.
    ASSERT_TRUE(v.arguments && v.arguments->game && v.arguments->jvm);
    ASSERT_EQ(v.arguments->game->size(), 4u);
    EXPECT_EQ((*v.arguments->game)[0], json::Value("--username"));
    const json::Value& demo = (*v.arguments->game)[2];
    ASSERT_TRUE(demo.is_object());
    EXPECT_EQ(*demo.find("value"), json::Value("--demo"));
    auto demo_rule = read_rule(demo.find("rules")->items()[0]);
    ASSERT_TRUE(demo_rule.ok());
    EXPECT_FALSE(rules_allow(std::vector<Rule>{*demo_rule}));  // a feature rule alone allows nothing
    ASSERT_EQ(v.arguments->jvm->size(), 5u);
    EXPECT_EQ((*v.arguments->jvm)[4], json::Value("${classpath}"));
}

TEST(VersionJson, ReadsWhatItMay) {
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"only the required members", doc("")},
        {"null assets", doc(R"("assets":null)")},
        {"artifact with only a url", R"({"mainClass":"M","libraries":[{"downloads":{"artifact":{"url":"u"}}}]})"},
        {"unknown members anywhere", R"({"mainClass":"M","extra":{"a":[1,2]},"libraries":[{"name":"n","natives":{"linux":"x"},
            "downloads":{"artifact":{"url":"u","weird":null}}}]})"},
        {"absent downloads", doc(R"("assetIndex":{"url":"i"})")},
        {"inheritsFrom", doc(R"("inheritsFrom":"1.21.1")")},
        {"positional form", R"(["id","release",null,"Main",null,null,[],null])"},
        {"empty features object", doc(R"("arguments":{"game":[{"rules":[{"action":"allow","features":{}}],"value":"v"}]})")},
    };
    for (const Case& c : cases) {
        auto r = read_version_json(c.text);
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    }

    auto bare = read_version_json(doc(""));
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->id, "");
    EXPECT_EQ(bare->type, "");
    EXPECT_FALSE(bare->assets.has_value());
    EXPECT_FALSE(bare->downloads.has_value());
    EXPECT_FALSE(bare->arguments.has_value());
    EXPECT_TRUE(bare->libraries.empty());

    auto url_only = read_version_json(R"({"mainClass":"M","libraries":[{"downloads":{"artifact":{"url":"u"}}}]})");
    ASSERT_TRUE(url_only.ok()) << url_only.error();
    const LibArtifact& a = *url_only->libraries[0].downloads->artifact;
    EXPECT_EQ(a.url, "u");
    EXPECT_FALSE(a.path || a.sha1 || a.size);

    auto positional = read_version_json(R"(["id","release",null,"Main",null,null,[],null])");
    ASSERT_TRUE(positional.ok());
    EXPECT_EQ(positional->id, "id");
    EXPECT_EQ(positional->mainClass, "Main");
    EXPECT_FALSE(positional->inheritsFrom.has_value());
}

TEST(VersionJson, RefusesBrokenDocumentsWithTheirTexts) {
    struct Case {
        std::string text;
        std::string starts;  // the failure text begins with this
    };
    const std::vector<Case> cases = {
        {R"({"libraries":[]})", "missing field `mainClass` at line 1 column"},
        {R"({"mainClass":"M"})", "missing field `libraries` at line 1 column"},
        {doc(R"("id":null)"), "invalid type: null, expected a string at line 1 column"},
        {doc(R"("type":5)"), "invalid type: integer `5`, expected a string"},
        {doc(R"("downloads":{})"), "missing field `client`"},
        {doc(R"("assetIndex":{"id":"17"})"), "missing field `url`"},
        {R"({"mainClass":"M","libraries":[{"downloads":{"artifact":{"size":-1}}}]})", "invalid value: integer `-1`"},
        {R"({"mainClass":"M","libraries":[{"downloads":{"artifact":{"size":1.5}}}]})",
         "invalid type: floating point `1.5`"},
        {R"({"mainClass":"M","libraries":[{"downloads":{"artifact":{"size":1.0}}}]})", "invalid type: floating point"},
        {R"({"id":"a","mainClass":"M","libraries":[],"id":"b"})", "duplicate field `id` at line 1 column"},
        {R"({"mainClass":"M","libraries":5})",
         "invalid type: integer `5`, expected a sequence"},
        {R"({"mainClass":"M","libraries":[{"rules":[{"os":{}}]}]})", "missing field `action`"},
        {R"({"mainClass":"M","libraries":[{"rules":[{"action":"allow","os":"linux"}]}]})",
         "invalid type: string \"linux\", expected struct OsRule"},
        {R"({"mainClass":"M","libraries":[{"downloads":{"classifiers":[]}}]})", "invalid type: sequence, expected a map"},
        {R"(["id","release",null,"Main"])", "invalid length 4, expected struct VersionJson with 9 elements"},
        {"[]", "invalid length 0, expected struct VersionJson with 9 elements"},
        {"5", "invalid type: integer `5`, expected struct VersionJson"},
        {doc("") + " x", "trailing characters"},
    };
    for (const Case& c : cases) {
        auto r = read_version_json(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << c.text << "\n  got: " << r.error();
    }
}

TEST(RulesAllow, DecidesForLinux) {
    auto rule = [](std::string action, std::optional<std::string> os = std::nullopt,
                   std::optional<json::Value> features = std::nullopt) {
        Rule r;
        r.action = std::move(action);
        if (os) r.os = OsRule{*os == "<none>" ? std::nullopt : std::optional<std::string>(*os)};
        r.features = std::move(features);
        return r;
    };
    json::Value one_feature = json::Value::object();
    one_feature.set("is_demo_user", true);

    struct Case {
        const char* what;
        std::vector<Rule> rules;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, true},
        {"lone allow", {rule("allow")}, true},
        {"lone disallow", {rule("disallow")}, false},
        {"other action text", {rule("deny")}, false},
        {"allow for another system", {rule("allow", "osx")}, false},
        {"allow for linux", {rule("allow", "linux")}, true},
        {"allow then disallow for another system", {rule("allow"), rule("disallow", "osx")}, true},
        {"allow then disallow for linux", {rule("allow"), rule("disallow", "linux")}, false},
        {"Linux with a capital letter", {rule("allow", "Linux")}, false},
        {"os naming only an architecture", {rule("allow", "<none>")}, true},
        {"allow with a feature: skipped", {rule("allow", std::nullopt, one_feature)}, false},
        {"allow with an empty features object", {rule("allow", std::nullopt, json::Value::object())}, true},
        {"allow with features that are not an object", {rule("allow", std::nullopt, json::Value(true))}, true},
        {"feature rule after an allow changes nothing", {rule("allow"), rule("disallow", std::nullopt, one_feature)}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(rules_allow(c.rules), c.allowed) << c.what;
    EXPECT_TRUE(rules_allow(std::optional<std::vector<Rule>>()));
    EXPECT_TRUE(rules_allow(std::optional<std::vector<Rule>>(std::vector<Rule>{})));
}

TEST(VersionJson, AssetIndexIdFallsBackToLegacy) {
    EXPECT_EQ(asset_index_id_or_legacy(std::nullopt), "legacy");
    EXPECT_EQ(asset_index_id_or_legacy(std::string("17")), "17");
    EXPECT_EQ(asset_index_id_or_legacy(std::string("")), "");
}

TEST(LibraryPath, OnlyAPathBelowTheLibrariesFolderIsAccepted) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> problem;
    };
    const Case cases[] = {
        {"org/lwjgl/lwjgl/3/lwjgl-3.jar", std::nullopt},
        {"a.jar", std::nullopt},
        {"./a/./b.jar", std::nullopt},
        {"a//b.jar", std::nullopt},
        {"a/../b.jar", std::nullopt},
        {"a..b/c.jar", std::nullopt},
        {std::nullopt, "library without a path: https://x/l.jar"},
        {"", "library without a path: https://x/l.jar"},
        {"/abs/l.jar", "unsafe library path: /abs/l.jar"},
        {"../l.jar", "unsafe library path: ../l.jar"},
        {"a/../../l.jar", "unsafe library path: a/../../l.jar"},
        {"a/..", "unsafe library path: a/.."},
        {".", "unsafe library path: ."},
        {std::string("a\0b.jar", 7), "unsafe library path: " + std::string("a\0b.jar", 7)},
    };
    for (const Case& c : cases) {
        LibArtifact a;
        a.path = c.path;
        a.url = "https://x/l.jar";
        EXPECT_EQ(library_path_problem(a), c.problem) << c.path.value_or("(none)");
    }
}

}  // namespace
}  // namespace vk
