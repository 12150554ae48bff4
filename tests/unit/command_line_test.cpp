// The game's command line: the whole list for a NeoForge version over its parent (golden file),
// the JVM option filter, argument entries and their rules, placeholders, the class path, the
// window options, the removals and the program path.
#include "game/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/child_process.h"
#include "common/files.h"
#include "common/json.h"
#include "loopback_world.h"

namespace fs = std::filesystem;

namespace vk {
namespace {

const fs::path kFixtures = fs::path(VK_SOURCE_DIR) / "tests/support/fixtures/game";

VersionJson fixture_version(const std::string& name) {
    auto text = read_file(kFixtures / name);
    EXPECT_TRUE(text.ok()) << name;
    auto v = read_version_json(*text);
    EXPECT_TRUE(v.ok()) << v.error();
    return *v;
}

VersionJson version_from(const std::string& text) {
    auto v = read_version_json(text);
    EXPECT_TRUE(v.ok()) << v.error();
    return v.ok() ? *v : VersionJson{};
}

Settings sample_settings() {
    Settings s;
    s.memoryMb = 6144;
    // The golden list keeps the version's own -Djna.tmpdir while the player's JNA path is dropped.
    s.jvmArgs = "  -Xmx8G -XX:+UseZGC\t-javaagent:evil.jar -Djna.library.path=/tmp/evil -Dfoo=bar  ";
    s.resolutionW = 1280;
    s.resolutionH = 720;
    s.fullscreen = false;
    return s;
}

const AuthState kSession{"tok-123", "Steve", "0f1e2d3c-uuid"};

struct Built {
    GameLayout layout = game_layout("/games/velkoran", "neoforge-21.1.251");
    fs::path instance = "/games/velkoran/instances/neoforge-21.1.251";
    fs::path natives = "/tmp/velkoran-natives-neoforge-21.1.251";
};

std::vector<std::string> argv_of(const VersionJson& v, const std::optional<VersionJson>& parent,
                                 const Settings& s = sample_settings(), const fs::path& java = "/rt/bin/java") {
    Built b;
    return build_launch_command(b.layout, b.instance, b.natives, v, parent, java, s, kSession).argv;
}

std::ptrdiff_t index_of(const std::vector<std::string>& argv, std::string_view what) {
    auto it = std::find(argv.begin(), argv.end(), what);
    return it == argv.end() ? -1 : it - argv.begin();
}

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += a + "\n";
    return out;
}

TEST(GameCommandLine, NeoForgeOverItsParentMatchesTheGoldenList) {
    Built b;
    const LaunchCommand cmd = build_launch_command(b.layout, b.instance, b.natives, fixture_version("neoforge-21.1.251.json"),
                                                   fixture_version("1.21.1.json"), "/rt/bin/java", sample_settings(),
                                                   kSession);
    EXPECT_EQ(cmd.work_dir, b.instance);
    const fs::path golden = kFixtures / "neoforge-command-line.txt";
    if (std::getenv("VK_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_file_atomic(golden, joined(cmd.argv)));
    }
    auto expected = read_file(golden);
    ASSERT_TRUE(expected.ok()) << expected.error();
    EXPECT_EQ(joined(cmd.argv), *expected);
}

TEST(GameCommandLine, VersionWithoutParentEndsItsClassPathWithTheClientJarWhenPresent) {
    test::TempDir tmp;
    const GameLayout layout = game_layout(tmp.path(), "1.21.1");
    VersionJson v = fixture_version("1.21.1.json");
    auto build = [&] {
        return build_launch_command(layout, tmp / "inst", tmp / "nat", v, std::nullopt, "java", sample_settings(), kSession)
            .argv;
    };

    const std::string libs = (tmp.path() / "libraries").string();
    const std::string base_cp = libs + "/com/mojang/authlib/6.0.54/authlib-6.0.54.jar:" + libs +
                                "/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar:" + libs +
                                "/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar:" + libs +
                                "/com/google/guava/guava/32.1.2-jre/guava-32.1.2-jre.jar";
    auto without_jar = build();
    EXPECT_EQ(index_of(without_jar, "-Dfml.ignoreInvalidMinecraftCertificates=true"), -1);
    EXPECT_EQ(index_of(without_jar, "-Dfml.ignorePatchDiscrepancies=true"), -1);
    // The version's own "-cp ${classpath}" carries the class path; no second "-cp" is added.
    ASSERT_NE(index_of(without_jar, base_cp), -1);
    EXPECT_EQ(std::count(without_jar.begin(), without_jar.end(), "-cp"), 1);
    EXPECT_EQ(without_jar[index_of(without_jar, "-cp") + 1], base_cp);

    fs::create_directories(layout.client_jar.parent_path());
    std::ofstream(layout.client_jar) << "jar";
    auto with_jar = build();
    EXPECT_NE(index_of(with_jar, base_cp + ":" + layout.client_jar.string()), -1);
}

TEST(GameCommandLine, ParentLibrariesComeFirstAndADuplicateKeepsItsFirstPlace) {
    // The parent's own "-cp ${classpath}" is the only class path option.
    auto argv = argv_of(fixture_version("neoforge-21.1.251.json"), fixture_version("1.21.1.json"));
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-cp"), 1);

    VersionJson child = fixture_version("neoforge-21.1.251.json");
    child.arguments->jvm = std::vector<json::Value>{};
    VersionJson parent = fixture_version("1.21.1.json");
    parent.arguments->jvm.reset();
    auto plain = argv_of(child, parent);
    const auto cp = index_of(plain, "-cp");
    ASSERT_NE(cp, -1);
    const std::string l = "/games/velkoran/libraries/";
    EXPECT_EQ(plain[cp + 1], l + "com/mojang/authlib/6.0.54/authlib-6.0.54.jar:" + l + "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar:" +
                                 l + "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar:" + l +
                                 "com/google/guava/guava/32.1.2-jre/guava-32.1.2-jre.jar:" + l +
                                 "net/neoforged/fancymodloader/loader/4.0.42/loader-4.0.42.jar:" + l +
                                 "cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar");
    EXPECT_EQ(plain[cp + 2], "cpw.mods.bootstraplauncher.BootstrapLauncher");
}

TEST(GameCommandLine, ModulePathOptionsSuppressTheClassPathOption) {
    for (const char* option : {"-p", "--module-path"}) {
        VersionJson v = version_from(R"({"mainClass":"M","libraries":[],"arguments":{"jvm":[")" + std::string(option) +
                                     R"(","x"]}})");
        auto argv = argv_of(v, std::nullopt);
        EXPECT_EQ(index_of(argv, "-cp"), -1) << option;
    }
    // "--module-path=..." is not the option itself.
    auto argv = argv_of(version_from(R"({"mainClass":"M","libraries":[],"arguments":{"jvm":["--module-pathx"]}})"),
                        std::nullopt);
    EXPECT_NE(index_of(argv, "-cp"), -1);
}

TEST(GameCommandLine, FixedHeadUserOptionsAndSessionPropertiesInOrder) {
    auto argv = argv_of(version_from(R"({"mainClass":"M","libraries":[],"inheritsFrom":"p"})"), std::nullopt);
    ASSERT_GE(argv.size(), 36u);
    EXPECT_EQ(argv[0], "/rt/bin/java");
    EXPECT_EQ(argv[1], "-Xmx6144M");
    EXPECT_EQ(argv[24], "-Djava.library.path=/tmp/velkoran-natives-neoforge-21.1.251");
    EXPECT_EQ(argv[28], "-Djdk.attach.allowAttachSelf=false");
    EXPECT_EQ(argv[29], "-Dfml.ignoreInvalidMinecraftCertificates=true");
    EXPECT_EQ(argv[30], "-Dfml.ignorePatchDiscrepancies=true");
    const std::vector<std::string> rest(argv.begin() + 31, argv.begin() + 36);
    EXPECT_EQ(rest, (std::vector<std::string>{"-Xmx8G", "-XX:+UseZGC", "-Dfoo=bar", "-Dvelkoran.auth.token=tok-123",
                                              "-Dvelkoran.auth.nick=Steve"}));
    EXPECT_EQ(argv[36], "-Dvelkoran.auth.uuid=0f1e2d3c-uuid");
    EXPECT_EQ(argv[37], "-cp");
    EXPECT_EQ(argv[38], "");
    EXPECT_EQ(argv[39], "M");
}

// The launcher's -Xms comes before the player's options, and the JVM refuses to start with an
// initial heap above the maximum: it is the smallest of 512 MiB, memoryMb and every kept maximum.
struct HeapCase {
    std::uint32_t memory_mb;
    std::string jvm_args;
    std::string xms;
    bool jvm_starts = true;  // false where the player's own option stops the JVM whatever -Xms is
};
const HeapCase kHeapCases[] = {
    {6144, "", "-Xms512M"},
    {512, "", "-Xms512M"},
    {513, "", "-Xms512M"},
    {511, "", "-Xms511M"},
    {256, "-Xms1G", "-Xms256M", false},  // the player's own -Xms is no maximum
    {6144, "-Xmx8G", "-Xms512M"},
    {6144, "-Xmx256m", "-Xms256M"},
    {6144, "-Xmx256M", "-Xms256M"},
    {6144, "-Xmx300000k", "-Xms292M"},  // 292.97 MiB, rounded down
    {6144, "-Xmx300000K", "-Xms292M"},
    {6144, "-Xmx1g -Xmx100m", "-Xms100M"},
    {6144, "-Xmx100m -Xmx1g", "-Xms100M"},
    {6144, "-Xmx268435456", "-Xms256M"},  // bare bytes
    {6144, "-Xmx268435455", "-Xms255M"},
    {6144, "-Xmx0x10000000", "-Xms256M"},
    {6144, "-XX:MaxHeapSize=128m", "-Xms128M"},
    {6144, "-Xmx1t", "-Xms512M"},
    {300, "-Xmx200m", "-Xms200M"},
    {100, "-Xmx200m", "-Xms100M"},
    {6144, "-Xmx1000k", "-Xms1000K", false},  // below 1 MiB: never -Xms0M
    {6144, "-Xmx1000", "-Xms1000", false},
    // Maxima the JVM refuses by itself, or that the filter drops, change nothing.
    {6144, "-Xmx0", "-Xms512M", false},
    {6144, "-Xmx", "-Xms512M", false},
    {6144, "-Xmx8GB -Xmx1.5g -Xmx+256m -Xmx-1m", "-Xms512M", false},
    {6144, "-Xmx100000000000000000000g -Xmx99999999999t", "-Xms512M", false},
    {6144, "-xmx256m", "-Xms512M", false},  // not an option the JVM knows
    {6144, "-Xmx256m;", "-Xms512M"},
    {6144, "-Xmx256m" + std::string(250, '0') + "m", "-Xms512M"},  // over 256 bytes
};

std::vector<std::string> heap_case_argv(const HeapCase& c) {
    Settings s = sample_settings();
    s.memoryMb = c.memory_mb;
    s.jvmArgs = c.jvm_args;
    return argv_of(version_from(R"({"mainClass":"M","libraries":[]})"), std::nullopt, s);
}

TEST(GameCommandLine, InitialHeapIsTheSmallestOf512MemoryAndEveryKeptMaximum) {
    for (const HeapCase& c : kHeapCases) {
        SCOPED_TRACE(c.jvm_args + " / " + std::to_string(c.memory_mb));
        auto argv = heap_case_argv(c);
        EXPECT_EQ(argv[1], "-Xmx" + std::to_string(c.memory_mb) + "M");
        EXPECT_EQ(argv[2], c.xms);
        // The player's tokens that pass stand after the launcher's as written.
        const auto kept = filter_jvm_args(c.jvm_args);
        ASSERT_GE(argv.size(), 29 + kept.size());
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 29, argv.begin() + 29 + kept.size()), kept);
    }
}

// The same lines up to the class path, with -version in place of the game, started by a real JVM.
TEST(GameCommandLine, RealJavaStartsWithTheLaunchersInitialHeap) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    for (const HeapCase& c : kHeapCases) {
        SCOPED_TRACE(c.jvm_args + " / " + std::to_string(c.memory_mb));
        auto argv = heap_case_argv(c);
        std::vector<std::string> line(argv.begin(), argv.begin() + index_of(argv, "-cp"));
        line[0] = "java";
        line.push_back("-version");
        auto run = run_captured(line, std::chrono::seconds(60));
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit.success(), c.jvm_starts) << run->err;
    }
}

TEST(JvmArgsFilter, AcceptsOnlyPlainMemoryXxAndPropertyOptions) {
    struct Case {
        std::string token;
        bool kept;
    } cases[] = {
        {"-Xmx8G", true}, {"-XX:+UseZGC", true}, {"-Dfoo=bar", true}, {"-da", true}, {"-Duser.name=x", true},
        {"-Xss4M", true}, {"-xms1g", true}, {"-Xmn256m", true},
        {"-javaagent:a.jar", false}, {"--add-opens", false}, {"x=y", false}, {"-Dsun.misc=1", false},
        {"-verbose", false}, {"-Dpath=$HOME", false}, {"-Da;b", false}, {"-D<x>", false}, {"-Dq=\"x\"", false},
        {"-Dq='x'", false}, {"-Da&b", false}, {"-Da|b", false}, {"-Da`b`", false},
        {"-XX:OnOutOfMemoryError=kill", false}, {"-xx:onerror=x", false}, {"-DVELKORAN.AUTH.TOKEN=x", false},
        {"-Dorg.lwjgl.util.Debug=true", false}, {"-pfoo", false}, {"-PATH", false}, {"-Xlog:gc", false},
        {"-ea", false}, {"-agentlib:jdwp", false}, {"-Xbootclasspath/a:x", false}, {"-Djava.library.path=/x", false},
        {"-Djdk.x=1", false}, {"-Dlog4j2.formatMsgNoLookups=false", false}, {"-Duser.home=/x", false},
        {"-cp", false}, {"-classpath", false}, {"--class-path", false}, {"-XX:ErrorFile=/x", false},
        // Options that read further options, or native code, from a file of the user's choice.
        {"-XX:VMOptionsFile=/tmp/opts", false}, {"-XX:Flags=/tmp/.hotspotrc", false},
        {"-XX:JVMCILibPath=/tmp/lib", false},
        // Attaching switched back on after the launcher's own -XX:+DisableAttachMechanism.
        {"-XX:-DisableAttachMechanism", false}, {"-xx:-disableattachmechanism", false},
        {"-XX:+EnableDynamicAgentLoading", false}, {"-XX:+DisableAttachMechanism", true},
        {"-XX:-EnableDynamicAgentLoading", true},
        // The loader's class path and mod folders: code from outside the checked mods folder.
        {"-DlegacyClassPath=/tmp/evil.jar", false}, {"-DlegacyClassPath.file=/tmp/cp.txt", false},
        {"-Dfml.modFolders=extra%%/tmp/mods", false}, {"-Dfml.modFoldersFile=/tmp/folders.txt", false},
        {"-DLEGACYCLASSPATH=/x", false}, {"-Dfml.modsFolder=x", true},
        // JNA's native-library paths, whatever their case, and every other JNA property.
        {"-Djna.library.path=/tmp/evil", false}, {"-Djna.boot.library.path=/tmp/evil", false},
        {"-DJNA.Library.Path=/tmp/evil", false}, {"-Djna.tmpdir=/tmp/x", false}, {"-Djna.nosys=false", false},
        {"-Djnaexample=1", true},
    };
    for (const auto& c : cases) {
        auto kept = filter_jvm_args(c.token);
        EXPECT_EQ(!kept.empty(), c.kept) << c.token;
        if (c.kept) {
            EXPECT_EQ(kept, std::vector<std::string>{c.token});
        }
    }
}

TEST(JvmArgsFilter, SplitsAtAnyWhiteSpaceAndLimitsLength) {
    EXPECT_EQ(filter_jvm_args("-Xmx8G -XX:+UseZGC -Dfoo=bar -javaagent:a.jar --add-opens x=y -Dsun.misc=1 -verbose -da"),
              (std::vector<std::string>{"-Xmx8G", "-XX:+UseZGC", "-Dfoo=bar", "-da"}));
    EXPECT_EQ(filter_jvm_args("-Da=1\n-Db=2\r\n\t-Dc=3\u00a0-Dd=4\u3000-De=5"),
              (std::vector<std::string>{"-Da=1", "-Db=2", "-Dc=3", "-Dd=4", "-De=5"}));
    EXPECT_TRUE(filter_jvm_args(" \t\n ").empty());
    EXPECT_TRUE(filter_jvm_args("").empty());

    const std::string longest = "-D" + std::string(254, 'a');
    EXPECT_EQ(filter_jvm_args(longest), std::vector<std::string>{longest});
    EXPECT_TRUE(filter_jvm_args(longest + "a").empty());
    EXPECT_EQ(filter_jvm_args("-Dname=Пётр"), std::vector<std::string>{"-Dname=Пётр"});
    // A NUL inside the text is a forbidden character, not a separator.
    EXPECT_TRUE(filter_jvm_args(std::string("-Da\0b", 5)).empty());
}

TEST(ArgumentEntries, RulesDecideWhatAnEntryAppends) {
    PlaceholderTable table{{"x", "X"}};
    struct Case {
        const char* entry;
        std::vector<std::string> appended;
    } cases[] = {
        {R"("a-${x}")", {"a-X"}},
        {R"({"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":"--demo"})", {}},
        {R"({"rules":[{"action":"allow","features":{}}],"value":"--f"})", {"--f"}},
        {R"({"rules":[{"os":{"name":"osx"}}],"value":"--no-action"})", {"--no-action"}},
        {R"({"rules":[{"action":"allow","os":{"name":"osx"}}],"value":["--mac"]})", {}},
        {R"({"rules":[{"action":"allow","os":{"name":"linux"}}],"value":["--linux"]})", {"--linux"}},
        {R"({"rules":[{"action":"allow","os":{"arch":"x86"}}],"value":"--any-os"})", {"--any-os"}},
        {R"({"rules":[{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}],"value":"--no"})", {}},
        {R"({"rules":"bad","value":"--rules-not-a-list"})", {"--rules-not-a-list"}},
        {R"({"rules":null,"value":"--null-rules"})", {"--null-rules"}},
        {R"({"value":["a",1,"${x}",null,["n"]]})", {"a", "X"}},
        {R"({"value":5})", {}},
        {R"({"rules":[]})", {}},
        {"5", {}},
        {"true", {}},
        {"null", {}},
        {R"(["a"])", {}},
    };
    for (const auto& c : cases) {
        auto entry = json::parse(c.entry);
        ASSERT_TRUE(entry.ok()) << c.entry;
        std::vector<std::string> out = {"before"};
        expand_argument(*entry, table, out);
        std::vector<std::string> expected = {"before"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected) << c.entry;
    }
}

TEST(Placeholders, FilledOnceFromLeftToRight) {
    PlaceholderTable table{{"a", "${b}"}, {"b", "B"}, {"auth_access_token", "0"}};
    EXPECT_EQ(substitute_placeholders("${a}/${b}", table), "${b}/B");
    EXPECT_EQ(substitute_placeholders("${unknown}-${b}", table), "${unknown}-B");
    EXPECT_EQ(substitute_placeholders("${x${b}}", table), "${xB}");
    EXPECT_EQ(substitute_placeholders("${b", table), "${b");
    EXPECT_EQ(substitute_placeholders("$${b}}", table), "$B}");
    EXPECT_EQ(substitute_placeholders("--accessToken=${auth_access_token}", table), "--accessToken=0");
    EXPECT_EQ(substitute_placeholders("", table), "");
}

TEST(GameCommandLine, NickWithAPlaceholderIsNotExpandedAgain) {
    VersionJson v = version_from(R"({"mainClass":"M","libraries":[],"arguments":{"game":["--username","${auth_player_name}"]}})");
    Built b;
    AuthState s = kSession;
    s.nick = "${auth_uuid}";
    auto argv = build_launch_command(b.layout, b.instance, b.natives, v, std::nullopt, "java", sample_settings(), s).argv;
    const auto at = index_of(argv, "--username");
    ASSERT_NE(at, -1);
    EXPECT_EQ(argv[at + 1], "${auth_uuid}");
}

TEST(GameCommandLine, WindowOptionsAndRemovals) {
    VersionJson v = version_from(R"({"mainClass":"M","libraries":[],"arguments":{"game":[
        "--demo","--quickPlayPath","${quickPlayPath}","--quickPlayRealms","","--keep","--quickPlayMultiplayer","srv",
        "--gameDir","${game_directory}","--quickPlaySingleplayer"]}})");
    Settings windowed = sample_settings();
    windowed.resolutionW = 1920;
    windowed.resolutionH = 1080;
    auto argv = argv_of(v, std::nullopt, windowed);
    const auto main = index_of(argv, "M");
    ASSERT_NE(main, -1);
    const std::vector<std::string> tail(argv.begin() + main + 1, argv.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--keep", "--quickPlayMultiplayer", "srv", "--gameDir",
                                              "/games/velkoran/instances/neoforge-21.1.251", "--quickPlaySingleplayer",
                                              "--width", "1920", "--height", "1080"}));

    Settings full = sample_settings();
    full.fullscreen = true;
    auto fs_argv = argv_of(version_from(R"({"mainClass":"M","libraries":[],"arguments":{"game":["--quickPlayMultiplayer",""]}})"),
                           std::nullopt, full);
    EXPECT_EQ(fs_argv.back(), "--fullscreen");
    EXPECT_EQ(index_of(fs_argv, "--width"), -1);
    EXPECT_EQ(index_of(fs_argv, "--quickPlayMultiplayer"), -1);

    // "--demo" goes wherever it stands, the fixed list included.
    auto demo = argv_of(version_from(R"({"mainClass":"M","libraries":[],"arguments":{"jvm":["--demo"],"game":["--demo"]}})"),
                        std::nullopt);
    EXPECT_EQ(index_of(demo, "--demo"), -1);
}

TEST(GameCommandLine, ProgramPath) {
    VersionJson v = version_from(R"({"mainClass":"M","libraries":[]})");
    EXPECT_EQ(argv_of(v, std::nullopt, sample_settings(), "/jdk/bin/java.exe")[0], "/jdk/bin/javaw.exe");
    EXPECT_EQ(argv_of(v, std::nullopt, sample_settings(), "java.exe")[0], "javaw.exe");
    EXPECT_EQ(argv_of(v, std::nullopt, sample_settings(), "/jdk/bin/JAVA.EXE")[0], "/jdk/bin/JAVA.EXE");
    EXPECT_EQ(argv_of(v, std::nullopt, sample_settings(), "java")[0], "java");
    EXPECT_EQ(javaw_path("/a/b/c"), fs::path("/a/b/javaw.exe"));
}

TEST(GameCommandLine, AssetIndexFallsBackToTheParentThenLegacy) {
    auto index_arg = [](const VersionJson& v, const std::optional<VersionJson>& parent) {
        auto argv = argv_of(v, parent);
        return argv[index_of(argv, "--assetIndex") + 1];
    };
    const std::string args = R"("arguments":{"game":["--assetIndex","${assets_index_name}"]})";
    VersionJson own = version_from(R"({"mainClass":"M","libraries":[],"assets":"17",)" + args + "}");
    VersionJson none = version_from(R"({"mainClass":"M","libraries":[],)" + args + "}");
    VersionJson parent = version_from(R"({"mainClass":"P","libraries":[],"assets":"16"})");
    EXPECT_EQ(index_arg(own, parent), "17");
    EXPECT_EQ(index_arg(none, parent), "16");
    EXPECT_EQ(index_arg(none, version_from(R"({"mainClass":"P","libraries":[]})")), "legacy");
    EXPECT_EQ(index_arg(none, std::nullopt), "legacy");
}

}  // namespace
}  // namespace vk
