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
    // The player's -XX:+UseZGC chooses the collector, so the launcher's -XX:+UseG1GC is left out.
    auto argv = argv_of(version_from(R"({"mainClass":"M","libraries":[],"inheritsFrom":"p"})"), std::nullopt);
    ASSERT_GE(argv.size(), 39u);
    EXPECT_EQ(argv[0], "/rt/bin/java");
    EXPECT_EQ(argv[1], "-Xmx6144M");
    EXPECT_EQ(argv[2], "-Xms512M");
    EXPECT_EQ(argv[3], "-XX:+ParallelRefProcEnabled");
    EXPECT_EQ(index_of(argv, "-XX:+UseG1GC"), -1);
    EXPECT_EQ(argv[23], "-Djava.library.path=/tmp/velkoran-natives-neoforge-21.1.251");
    EXPECT_EQ(argv[27], "-Djdk.attach.allowAttachSelf=false");
    EXPECT_EQ(argv[28], "-Dfml.ignoreInvalidMinecraftCertificates=true");
    EXPECT_EQ(argv[29], "-Dfml.ignorePatchDiscrepancies=true");
    const std::vector<std::string> rest(argv.begin() + 30, argv.begin() + 35);
    EXPECT_EQ(rest, (std::vector<std::string>{"-Xmx8G", "-XX:+UseZGC", "-Dfoo=bar", "-Dvelkoran.auth.token=tok-123",
                                              "-Dvelkoran.auth.nick=Steve"}));
    EXPECT_EQ(argv[35], "-Dvelkoran.auth.uuid=0f1e2d3c-uuid");
    EXPECT_EQ(argv[36], "-cp");
    EXPECT_EQ(argv[37], "");
    EXPECT_EQ(argv[38], "M");

    // Without a collector of the player's, the launcher's G1 stands third.
    Settings plain = sample_settings();
    plain.jvmArgs = "-Dfoo=bar";
    auto with_g1 = argv_of(version_from(R"({"mainClass":"M","libraries":[]})"), std::nullopt, plain);
    EXPECT_EQ(with_g1[3], "-XX:+UseG1GC");
    EXPECT_EQ(with_g1[4], "-XX:+ParallelRefProcEnabled");
}

// The launcher's -Xms comes before the player's options, and the JVM refuses to start with an
// initial heap above the maximum: it is the smallest of 512 MiB, memoryMb and every kept maximum.
struct HeapCase {
    std::uint32_t memory_mb;
    std::string jvm_args;
    std::string xms;         // the launcher's -Xms; empty where the player's own stands instead
    bool jvm_starts = true;  // false where the player's own option stops the JVM whatever -Xms is
};
const HeapCase kHeapCases[] = {
    {6144, "", "-Xms512M"},
    {512, "", "-Xms512M"},
    {513, "", "-Xms512M"},
    {511, "", "-Xms511M"},
    {256, "-Xms1G", "", false},  // the player's own -Xms replaces the launcher's, above the maximum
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

// The player's kept tokens stand as written right before the session properties.
void expect_player_options_before_the_session(const std::vector<std::string>& argv, const std::string& jvm_args) {
    const auto kept = filter_jvm_args(jvm_args);
    const auto session = index_of(argv, "-Dvelkoran.auth.token=tok-123");
    ASSERT_GE(session, static_cast<std::ptrdiff_t>(kept.size()));
    EXPECT_EQ(std::vector<std::string>(argv.begin() + session - kept.size(), argv.begin() + session), kept);
    EXPECT_EQ(argv[session - kept.size() - 1], "-Djdk.attach.allowAttachSelf=false");
}

TEST(GameCommandLine, InitialHeapIsTheSmallestOf512MemoryAndEveryKeptMaximum) {
    for (const HeapCase& c : kHeapCases) {
        SCOPED_TRACE(c.jvm_args + " / " + std::to_string(c.memory_mb));
        auto argv = heap_case_argv(c);
        EXPECT_EQ(argv[1], "-Xmx" + std::to_string(c.memory_mb) + "M");
        if (c.xms.empty()) {
            EXPECT_EQ(argv[2], "-XX:+UseG1GC");
        } else {
            EXPECT_EQ(argv[2], c.xms);
        }
        expect_player_options_before_the_session(argv, c.jvm_args);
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

// The launcher's -Xms and -XX:+UseG1GC give way to the player's own heap and collector choices,
// which the JVM would otherwise refuse beside them ("Multiple garbage collectors selected",
// "Incompatible minimum and initial heap sizes specified"). memoryMb is 1024 unless a row says
// otherwise, so the launcher's own -Xms would be 512M.
struct PlayerChoiceCase {
    std::string jvm_args;
    bool launcher_xms;  // the launcher's -Xms512M stays
    bool launcher_g1;   // the launcher's -XX:+UseG1GC stays
    std::string gc;     // the collector the JVM reports; empty where the player's own options stop it
    bool launcher_young = true;      // the launcher's G1NewSizePercent=20 and G1MaxNewSizePercent=40 stay
    bool launcher_tenuring = true;   // the launcher's MaxTenuringThreshold=1 stays
    bool launcher_survivor = true;   // the launcher's SurvivorRatio=32 stays
    std::uint32_t memory_mb = 1024;  // the launcher's -Xmx, in MiB
};
const PlayerChoiceCase kPlayerChoiceCases[] = {
    {"", true, true, "G1"},
    {"-XX:+UseZGC", true, false, "The Z Garbage Collector"},
    {"-XX:+UseShenandoahGC", true, false, "Shenandoah"},
    {"-XX:+UseParallelGC", true, false, "Parallel"},
    {"-XX:+UseSerialGC", true, false, "Serial"},
    {"-XX:+UseEpsilonGC", true, false, "Epsilon"},  // unlocked by the launcher's own experimental switch
    {"-XX:+UseG1GC", true, false, "G1"},
    // The last setting of a flag wins.
    {"-XX:+UseZGC -XX:-UseZGC", true, true, "G1"},
    {"-XX:-UseZGC -XX:+UseZGC", true, false, "The Z Garbage Collector"},
    {"-XX:-UseParallelGC", true, true, "G1"},
    // Flag names are case-sensitive: the JVM knows no "usezgc", so nothing is chosen.
    {"-XX:+usezgc", true, true, ""},
    // The player's own options that no launcher option can rescue.
    {"-XX:-UseG1GC", true, true, ""},
    {"-XX:+UseZGC -XX:+UseParallelGC", true, false, ""},
    // Initial and minimum heaps: at, and one step past, the launcher's 512M and the maximum.
    {"-Xms256m", false, true, "G1"},
    {"-Xms1024m", false, true, "G1"},
    {"-Xms1025m", false, true, ""},
    {"-XX:InitialHeapSize=512m", false, true, "G1"},
    {"-XX:InitialHeapSize=510m", false, true, "G1"},  // below the launcher's -Xms512M (2 MiB alignment)
    {"-XX:MinHeapSize=512m", false, true, "G1"},
    {"-XX:MinHeapSize=513m", false, true, "G1"},  // above the launcher's -Xms512M
    {"-XX:MinHeapSize=1024m", false, true, "G1"},
    {"-XX:MinHeapSize=1025m", false, true, ""},
    {"-XX:MinHeapSize=100m -XX:InitialHeapSize=600m", false, true, "G1"},
    {"-XX:+UseZGC -XX:MinHeapSize=600m", false, false, "The Z Garbage Collector"},
    // Neither the heap nor the collector: the launcher's own stay.
    {"-XX:MaxHeapSize=1024m -Dx.Xms=1 -DUseZGC", true, true, "G1"},
    {"-XX:InitialHeapSize", true, true, ""},  // no value: not a size the JVM reads
    // AggressiveHeap chooses the parallel collector, whatever UseParallelGC says.
    {"-XX:+AggressiveHeap", true, false, "Parallel"},
    {"-XX:+AggressiveHeap -XX:-UseParallelGC", true, false, "Parallel"},
    {"-XX:+AggressiveHeap -XX:-AggressiveHeap", true, true, "G1"},
    {"-XX:+UseZGC -XX:+AggressiveHeap", true, false, ""},
    // The young generation's least share may not pass its greatest: the player's own shares
    // replace the launcher's 20 and 40, at and past each of them and the JVM's own 5 and 60.
    {"-XX:G1NewSizePercent=40", true, true, "G1", false},
    {"-XX:G1NewSizePercent=41", true, true, "G1", false},
    {"-XX:G1NewSizePercent=60", true, true, "G1", false},
    {"-XX:G1NewSizePercent=61", true, true, "", false},
    {"-XX:G1MaxNewSizePercent=20", true, true, "G1", false},
    {"-XX:G1MaxNewSizePercent=19", true, true, "G1", false},
    {"-XX:G1MaxNewSizePercent=5", true, true, "G1", false},
    {"-XX:G1MaxNewSizePercent=4", true, true, "", false},
    {"-XX:+UseZGC -XX:G1MaxNewSizePercent=10", true, false, "The Z Garbage Collector", false},
    // The parallel collector refuses a first tenuring threshold above the greatest (the
    // launcher's 1, the JVM's own 15).
    {"-XX:+UseParallelGC -XX:InitialTenuringThreshold=1", true, false, "Parallel", true, false},
    {"-XX:+UseParallelGC -XX:InitialTenuringThreshold=2", true, false, "Parallel", true, false},
    {"-XX:+UseParallelGC -XX:InitialTenuringThreshold=15", true, false, "Parallel", true, false},
    {"-XX:+UseParallelGC -XX:InitialTenuringThreshold=16", true, false, "", true, false},
    {"-XX:InitialTenuringThreshold=7", true, true, "G1", true, false},
    // Properties of the same names set no flag.
    {"-DG1NewSizePercent=50 -DInitialTenuringThreshold=7 -Dx.AggressiveHeap", true, true, "G1"},
    // A survivor ratio of 32 needs at least 32 of the collector's regions in the maximum heap
    // (the last -Xmx given, the player's over the launcher's). With the player's 32 MiB G1
    // regions: at and one region below 1024 MiB, from the memory setting or the player's -Xmx.
    {"-XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false},
    {"-XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false, 992},
    {"-Xmx992m -XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false},
    {"-Xmx768m -XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false},
    {"-Xmx1024m -Xmx992m -XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false},
    {"-Xmx1024m -XX:G1HeapRegionSize=32m", true, true, "G1", true, true, false, 992},
    {"-XX:+UseShenandoahGC -Xmx768m -XX:ShenandoahRegionSize=32m", true, false, "Shenandoah", true, true, false},
    {"-XX:+UseShenandoahGC -Xmx768m -XX:ShenandoahTargetNumRegions=16", true, false, "Shenandoah", true, true, false},
    // The player's own ratio stands alone, and holds or fails by itself.
    {"-XX:SurvivorRatio=8", true, true, "G1", true, true, false},
    {"-Xmx768m -XX:G1HeapRegionSize=32m -XX:SurvivorRatio=24", true, true, "G1", true, true, false},
    {"-Xmx768m -XX:G1HeapRegionSize=32m -XX:SurvivorRatio=25", true, true, "", true, true, false},
    {"-XX:survivorratio=8", true, true, ""},  // not a flag the JVM knows
    // Small heaps: fewer than 32 of the collector's own regions (G1's 1 MiB, ZGC's 2 MiB) below
    // 64 MiB; from 64 MiB on the launcher's ratio stays.
    {"-Xms30m -Xmx30m", false, true, "G1", true, true, false},
    {"-XX:+UseZGC -Xms62m -Xmx62m", false, false, "The Z Garbage Collector", true, true, false},
    {"-XX:+UseZGC -Xms64m -Xmx64m", false, false, "The Z Garbage Collector"},
    // The serial collector sizes the initial heap to hold the player's old generation; an initial
    // heap at or below it leaves the young generation a few KiB ("GC triggered before VM
    // initialization completed"), so the player's old generation size stands in for the launcher's.
    {"-XX:+UseSerialGC -XX:OldSize=512m", false, false, "Serial"},
    {"-XX:+UseSerialGC -XX:OldSize=1000m", false, false, "Serial"},
    {"-XX:+UseSerialGC -XX:OldSize=600m", false, false, "Serial", true, true, true, 6144},
};

std::vector<std::string> player_choice_argv(const PlayerChoiceCase& c) {
    Settings s = sample_settings();
    s.memoryMb = c.memory_mb;
    s.jvmArgs = c.jvm_args;
    return argv_of(version_from(R"({"mainClass":"M","libraries":[]})"), std::nullopt, s);
}

// The launcher's own JVM options: from after the program to its last fixed one.
std::vector<std::string> launcher_options(const std::vector<std::string>& argv) {
    return {argv.begin() + 1, argv.begin() + index_of(argv, "-Djdk.attach.allowAttachSelf=false") + 1};
}

TEST(GameCommandLine, LaunchersHeapAndCollectorGiveWayToThePlayers) {
    for (const PlayerChoiceCase& c : kPlayerChoiceCases) {
        SCOPED_TRACE(c.jvm_args + " / " + std::to_string(c.memory_mb));
        auto argv = player_choice_argv(c);
        const std::string xmx = "-Xmx" + std::to_string(c.memory_mb) + "M";
        std::vector<std::string> head = {xmx};
        if (c.launcher_xms) head.push_back("-Xms512M");
        if (c.launcher_g1) head.push_back("-XX:+UseG1GC");
        head.push_back("-XX:+ParallelRefProcEnabled");
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 1 + head.size()), head);
        // Only those named leave: the rest of the launcher's options stay, in their order, in front
        // of the player's.
        auto expected = launcher_options(player_choice_argv(kPlayerChoiceCases[0]));
        expected[0] = xmx;
        if (!c.launcher_xms) std::erase(expected, "-Xms512M");
        if (!c.launcher_g1) std::erase(expected, "-XX:+UseG1GC");
        if (!c.launcher_young) std::erase(expected, "-XX:G1NewSizePercent=20");
        if (!c.launcher_young) std::erase(expected, "-XX:G1MaxNewSizePercent=40");
        if (!c.launcher_tenuring) std::erase(expected, "-XX:MaxTenuringThreshold=1");
        if (!c.launcher_survivor) std::erase(expected, "-XX:SurvivorRatio=32");
        EXPECT_EQ(launcher_options(argv), expected);
        expect_player_options_before_the_session(argv, c.jvm_args);
    }
}

// The launcher's whole option list with the player's, up to the class path, started by a real JVM.
TEST(GameCommandLine, RealJavaStartsWithThePlayersHeapAndCollector) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    for (const PlayerChoiceCase& c : kPlayerChoiceCases) {
        SCOPED_TRACE(c.jvm_args + " / " + std::to_string(c.memory_mb));
        auto argv = player_choice_argv(c);
        std::vector<std::string> line(argv.begin(), argv.begin() + index_of(argv, "-cp"));
        line[0] = "java";
        line.push_back("-Xlog:gc");
        line.push_back("-version");
        auto run = run_captured(line, std::chrono::seconds(60));
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit.success(), !c.gc.empty()) << run->out << run->err;
        if (!c.gc.empty()) {
            EXPECT_NE(run->out.find("Using " + c.gc + "\n"), std::string::npos) << run->out;
        }
    }
}

struct FilterRow {
    std::string token;
    bool kept;
};

// A kept token passes whole and unchanged; a refused one leaves nothing.
template <std::size_t N>
void expect_filter_rows(const FilterRow (&rows)[N]) {
    for (const FilterRow& c : rows) {
        auto kept = filter_jvm_args(c.token);
        EXPECT_EQ(!kept.empty(), c.kept) << c.token;
        if (c.kept) {
            EXPECT_EQ(kept, std::vector<std::string>{c.token});
        }
    }
}

TEST(JvmArgsFilter, AcceptsOnlyPlainMemoryXxAndPropertyOptions) {
    const FilterRow cases[] = {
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
    expect_filter_rows(cases);
}

// Options that reach outside the game (ports, remote code, the network, another runtime, native
// libraries, files at a path they name), refused in any letter case, beside tuning options kept.
TEST(JvmArgsFilter, RefusesOptionsThatReachOutsideTheGame) {
    const FilterRow cases[] = {
        // The JMX agent (a remote port), JNDI's remote code bases, the services started by flags.
        {"-Dcom.sun.management.jmxremote.port=9010", false},
        {"-Dcom.sun.management.jmxremote.authenticate=false", false},
        {"-Dcom.sun.management.jmxremote.ssl=false", false},
        {"-Dcom.sun.management.jmxremote", false},
        {"-DCOM.SUN.Management.JmxRemote.Port=9010", false},
        {"-Dcom.sun.management.config.file=/tmp/m.properties", false},
        {"-Dcom.sun.jndi.ldap.object.trustURLCodebase=true", false},
        {"-Dcom.sun.jndi.rmi.object.trustURLCodebase=true", false},
        {"-Dcom.sunrise=1", true},
        {"-XX:+ManagementServer", false}, {"-xx:+managementSERVER", false}, {"-XX:-ManagementServer", true},
        {"-XX:+StartAttachListener", false}, {"-XX:-StartAttachListener", true},
        {"-Djava.rmi.server.codebase=http://h/", false}, {"-DJava.RMI.server.hostname=h", false},
        {"-Djava.rmiish=1", true},
        {"-Djava.naming.provider.url=ldap://h/", false}, {"-Djava.naming.factory.initial=a.B", false},
        // The network: proxies, trust and key stores, XML catalogs, authlib's service hosts.
        {"-Dhttp.proxyHost=h", false}, {"-Dhttps.proxyPort=8080", false}, {"-DHTTPS.ProxyHost=h", false},
        {"-Dftp.proxyHost=h", false}, {"-DsocksProxyHost=h", false}, {"-DSOCKSNONPROXYHOSTS=h", false},
        {"-Djava.net.useSystemProxies=true", false}, {"-Djava.net.socks.username=u", false},
        {"-Djavax.net.ssl.trustStore=/tmp/ts", false}, {"-DJAVAX.NET.SSL.keyStore=/tmp/ks", false},
        {"-Djavax.xml.catalog.files=http://h/c.xml", false},
        {"-Dminecraft.api.session.host=http://h", false}, {"-DMinecraft.API.auth.host=http://h", false},
        {"-Djava.net.preferIPv4Stack=true", true}, {"-Dhttpx=1", true}, {"-Djavaxyz=1", true},
        // Another runtime, or classes from folders the option names.
        {"-Djava.home=/tmp/jre", false}, {"-DJAVA.HOME=/tmp/jre", false},
        {"-Djava.class.path=/tmp/evil.jar", false}, {"-Djava.ext.dirs=/tmp/ext", false},
        {"-Djava.endorsed.dirs=/tmp/e", false}, {"-Djava.awt.headless=true", true},
        // Native libraries unpacked into a folder the option names.
        {"-Djava.io.tmpdir=/tmp/x", false}, {"-DJava.IO.TmpDir=/tmp/x", false},
        {"-Dio.netty.native.workdir=/tmp/x", false}, {"-Dio.netty.tmpdir=/tmp/x", false},
        {"-Dio.netty.leakDetection.level=disabled", true},
        // Class data archives, ahead-of-time code, CRaC images, JVMCI's files.
        {"-XX:SharedArchiveConfigFile=/tmp/c", false}, {"-XX:SharedClassListFile=/tmp/l", false},
        {"-XX:ExtraSharedClassListFile=/tmp/l", false}, {"-XX:ArchiveClassesAtExit=/tmp/a.jsa", false},
        {"-xx:archiveCLASSESatexit=a.jsa", false}, {"-XX:+DumpSharedSpaces", false},
        {"-XX:+DynamicDumpSharedSpaces", false}, {"-XX:AOTCache=/tmp/a.aot", false}, {"-XX:AOTMode=record", false},
        {"-XX:AOTLibrary=/tmp/a.so", false}, {"-XX:CRaCCheckpointTo=/tmp/cr", false},
        {"-XX:CRaCRestoreFrom=/tmp/cr", false}, {"-XX:CRaCEngine=/tmp/e.so", false},
        {"-XX:JVMCILibDumpJNIConfig=/tmp/j", false}, {"-XX:JVMCINativeLibraryErrorFile=/tmp/e", false},
        {"-XX:+UseSharedSpaces", true}, {"-XX:-DumpSharedSpaces", true}, {"-XX:+UseJVMCICompiler", true},
        // Files at a path the option names: recordings, heap dumps, the heap itself, replay data,
        // perf data, logging and preferences.
        {"-XX:StartFlightRecording=filename=/tmp/r.jfr", false}, {"-XX:StartFlightRecording:duration=1m", false},
        {"-xx:startFLIGHTrecording", false}, {"-XX:FlightRecorderOptions=repository=/tmp/r", false},
        {"-XX:HeapDumpPath=/tmp/h.hprof", false}, {"-XX:HEAPDUMPPATH=/tmp/h", false},
        {"-XX:HeapDumpPath:=/tmp/h", false}, {"-XX:+HeapDumpOnOutOfMemoryError", true},
        {"-XX:AllocateHeapAt=/tmp", false}, {"-XX:AllocateOldGenAt=/tmp", false},
        {"-XX:ReplayDataFile=/tmp/r", false}, {"-XX:InlineDataFile=/tmp/i", false},
        {"-XX:PauseAtStartupFile=/tmp/p", false},
        {"-XX:+PerfDataSaveToFile", false}, {"-XX:PerfDataSaveFile=/tmp/p", false},
        {"-XX:-PerfDisableSharedMem", false}, {"-xx:-PERFdisablesharedmem", false},
        {"-XX:-PerfDataSaveToFile", true}, {"-XX:+PerfDisableSharedMem", true}, {"-XX:-UsePerfData", true},
        {"-Djava.util.logging.config.file=/tmp/l", false}, {"-Djava.util.prefs.userRoot=/tmp/p", false},
        {"-Djava.util.concurrent.ForkJoinPool.common.parallelism=4", true},
        {"-XX:+ErrorFileToStdout", true},
        // A GraalVM's graph dumps (files or a host and port), log file and options file.
        {"-Dgraal.Dump=:1", false}, {"-Dgraal.PrintGraph=Network", false}, {"-Dgraal.LogFile=/tmp/g", false},
        {"-Dgraal.options.file=/tmp/o", false}, {"-Dgraal.TuneInlinerExploration=1", true},
        // The JVM's output and compilation logs (hotspot_pid<N>.log, readable by everyone, with the
        // session), the perf map, the pause file and the compiler's command file; console output stays.
        {"-XX:+LogVMOutput", false}, {"-xx:+logVMoutput", false}, {"-XX:-LogVMOutput", true},
        {"-XX:+LogCompilation", false}, {"-XX:+LOGCOMPILATION", false}, {"-XX:-LogCompilation", true},
        {"-XX:+DisplayVMOutputToStderr", true}, {"-XX:+PrintFlagsFinal", true}, {"-XX:+PrintCompilation", true},
        {"-XX:+DumpPerfMapAtExit", false}, {"-xx:+dumpPERFmapatexit", false}, {"-XX:-DumpPerfMapAtExit", true},
        {"-XX:+PauseAtStartup", false}, {"-xx:+PAUSEatstartup", false}, {"-XX:-PauseAtStartup", true},
        {"-XX:CompileCommandFile=/tmp/c", false}, {"-XX:COMPILECOMMANDFILE=/tmp/c", false},
        {"-XX:CompileCommand=quiet", true},
        // The runtime's providers named by class or package, and the currency data file.
        {"-Djavax.management.builder.initial=a.B", false}, {"-DJavax.Accessibility.assistive_technologies=a.B", false},
        {"-Djavax.sound.sampled.Clip=a.B", false},
        {"-Djava.protocol.handler.pkgs=a", false}, {"-DJAVA.CONTENT.HANDLER.PKGS=a", false}, {"-Djava.protocol=1", true},
        {"-Djava.nio.channels.spi.SelectorProvider=a.B", false},
        {"-Djava.nio.file.spi.DefaultFileSystemProvider=a.B", false},
        {"-DJava.NIO.channels.DefaultThreadPool.threadFactory=a.B", false}, {"-Djava.niox=1", true},
        {"-Djava.util.concurrent.ForkJoinPool.common.threadFactory=a.B", false},
        {"-DJAVA.UTIL.CONCURRENT.FORKJOINPOOL.COMMON.EXCEPTIONHANDLER=a.B", false},
        {"-Djava.util.concurrent.ForkJoinPool.common.maximumSpares=4", true},
        {"-Djava.time.zone.DefaultZoneRulesProvider=a.B", false}, {"-DJava.Time.Zone.DefaultZoneRulesProvider=a.B", false},
        {"-Duser.timezone=UTC", true},
        {"-Djava.util.currency.data=/tmp/c", false}, {"-DJAVA.UTIL.CURRENCY.DATA=/tmp/c", false},
        {"-Djava.util.currencyx=1", true},
        // The game's libraries: files, folders and classes their properties name.
        {"-Dorg.apache.commons.logging.diagnostics.dest=/tmp/d.log", false},
        {"-DORG.Apache.Commons.Logging.LogFactory=a.B", false}, {"-Dorg.apache.commons.logging.Log=a.B", false},
        {"-Dorg.apache.commons.loggingx=1", true},
        {"-DAsyncLogger.ExceptionHandler=a.B", false}, {"-DASYNCLOGGERCONFIG.ExceptionHandler=a.B", false},
        {"-DasyncLog=1", true},
        {"-Dslf4j.provider=a.B", false}, {"-DSLF4J.Provider=a.B", false}, {"-Dslf4jx=1", true},
        {"-Dorg.slf4j.simpleLogger.logFile=/tmp/l", false}, {"-DORG.SLF4J.simpleLogger.logFile=/tmp/l", false},
        {"-Dorg.slf4jx=1", true},
        {"-Dmixin.debug.export=true", false}, {"-Dmixin.service=a.B", false},
        {"-DMixin.Env.RefMapRemappingFile=/tmp/m.srg", false}, {"-Dmixinextras.x=1", true},
        {"-Dnashorn.args=-cp=/tmp/evil.jar", false}, {"-DNashorn.Args=-d=/tmp/x", false},
        {"-Dnashorn.persistent.code.cache=/tmp/c", false}, {"-Dnashornx=1", true},
        {"-Doshi.util.proc.path=/tmp/p", false}, {"-DOSHI.Util.Sys.Path=/tmp/s", false}, {"-Doshix=1", true},
        {"-Dcom.ibm.icu.impl.ICUBinary.dataPath=/tmp/icu", false}, {"-DCOM.IBM.ICU.impl.ICUBinary.dataPath=/tmp/icu", false},
        {"-Dcom.ibm.icux=1", true},
        {"-Dio.netty.customResourceLeakDetector=a.B", false}, {"-DIO.NETTY.CUSTOMRESOURCELEAKDETECTOR=a.B", false},
        {"-Dio.netty.allocator.type=unpooled", true},
        // Tuning that players use stays.
        {"-XX:+UnlockDiagnosticVMOptions", true}, {"-XX:ReservedCodeCacheSize=400M", true},
        {"-XX:MaxGCPauseMillis=50", true}, {"-XX:+UseShenandoahGC", true}, {"-XX:+AlwaysPreTouch", true},
        {"-XX:G1HeapRegionSize=16M", true}, {"-XX:ActiveProcessorCount=4", true},
        // The compiler's directives file (after the kept diagnostic switch), and the compile
        // commands that write replay and inline data files into the working folder.
        {"-XX:CompilerDirectivesFile=/tmp/d.json", false}, {"-xx:COMPILERDIRECTIVESFILE=/tmp/d.json", false},
        {"-XX:CompileCommand=DumpReplay,*.*", false}, {"-XX:CompileCommand=DumpInline,*.*", false},
        {"-XX:CompileCommand=option,*.*,bool,DumpReplay,true", false},
        {"-XX:CompileCommand=option,*.*,ccstr,ReplayDataFile,/tmp/r", false},
        {"-XX:CompileCommand=quiet", true}, {"-XX:CompileCommand=exclude,a.B::c", true},
        {"-XX:CompileCommand=dontinline,a.B::c", true},
        // Switches that end the JVM with an error report, hs_err_pid<N>.log in the working folder,
        // readable by everyone and holding the whole command line with the session.
        {"-XX:AbortVMOnException=java.lang.NullPointerException", false}, {"-XX:+CrashOnOutOfMemoryError", false},
        {"-XX:+ExitOnOutOfMemoryError", true}, {"-XX:-CrashOnOutOfMemoryError", true},
        // The runtime's files and classes under names outside the refused families: the user's MIME
        // table, ICC profiles, method handle classes dumped into the working folder, SAX drivers and
        // parsers, Swing's look and feel classes.
        {"-Dcontent.types.user.table=/tmp/ct.properties", false}, {"-Djava.iccprofile.path=/tmp/icc", false},
        {"-Djava.lang.invoke.MethodHandle.DUMP_CLASS_FILES=true", false},
        {"-Dorg.xml.sax.driver=a.B", false}, {"-Dorg.xml.sax.parser=a.B", false},
        {"-Dswing.defaultlaf=a.B", false}, {"-Dswing.systemlaf=a.B", false}, {"-Dswing.auxiliarylaf=a.B", false},
    };
    expect_filter_rows(cases);
}

// The files a real JVM writes into the game's working folder, by the start of their names.
std::vector<fs::path> files_starting_with(const fs::path& folder, std::string_view start) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(start)) out.push_back(entry.path());
    return out;
}

// The real JVM started in `folder` as the game's working folder, with `options`, the session's
// property and then `rest`.
Result<CapturedRun> java_in(const fs::path& folder, const std::vector<std::string>& options,
                            const std::vector<std::string>& rest) {
    std::vector<std::string> line = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder.string(), "java"};
    line.insert(line.end(), options.begin(), options.end());
    line.emplace_back("-Dvelkoran.auth.token=tok-123");
    line.insert(line.end(), rest.begin(), rest.end());
    return run_captured(line, std::chrono::seconds(60));
}

// One file whose name starts with `start` in `folder`, readable by everyone, with the session.
void expect_one_readable_with_session(const fs::path& folder, std::string_view start, const CapturedRun& run) {
    const auto files = files_starting_with(folder, start);
    ASSERT_EQ(files.size(), 1u) << run.out << run.err;
    EXPECT_NE(fs::status(files[0]).permissions() & fs::perms::others_read, fs::perms::none);
    auto text = read_file(files[0]);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find("-Dvelkoran.auth.token=tok-123"), std::string::npos);
}

// The JVM's output log, and the compilation log that implies it, land in the game's working
// folder with the whole command line, session included: the real JVM shows it.
TEST(JvmArgsFilter, RefusedLogSwitchesWriteTheSessionIntoTheWorkingFolder) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    for (const char* log_switch : {"-XX:+LogVMOutput", "-XX:+LogCompilation"}) {
        SCOPED_TRACE(log_switch);
        EXPECT_TRUE(filter_jvm_args(log_switch).empty());
        test::TempDir instance;
        auto run = java_in(instance.path(), {"-XX:+UnlockDiagnosticVMOptions", log_switch}, {"-version"});
        ASSERT_TRUE(run.ok()) << run.error();
        ASSERT_TRUE(run->exit.success()) << run->err;
        expect_one_readable_with_session(instance.path(), "hotspot_pid", *run);
    }
}

// An exception named by -XX:AbortVMOnException ends the JVM with an error report in the working
// folder, readable by everyone and holding the session: the real JVM shows it with the
// ClassNotFoundException of a main class that is not there.
TEST(JvmArgsFilter, RefusedCrashSwitchWritesTheSessionIntoTheWorkingFolder) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    const std::string abort_switch = "-XX:AbortVMOnException=java.lang.ClassNotFoundException";
    EXPECT_TRUE(filter_jvm_args(abort_switch).empty());
    test::TempDir instance;
    auto run = java_in(instance.path(), {"-XX:+UnlockDiagnosticVMOptions", abort_switch, "-XX:-CreateCoredumpOnCrash"},
                       {"-cp", instance.path().string(), "NoSuchMain"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(run->exit.success());
    expect_one_readable_with_session(instance.path(), "hs_err_pid", *run);
}

// "-XX:Name:=value" sets a text flag as "-XX:Name=value" does (it replaces the list a
// CompileCommand gathers instead of adding to it): the compile commands that write replay and
// inline data are refused in that spelling too. The real JVM writes replay_pid<N>_compid<M>.log,
// readable by everyone, into the working folder from the reset form.
TEST(JvmArgsFilter, CompileCommandResetFormIsJudgedLikeTheAssignment) {
    const FilterRow cases[] = {
        {"-XX:CompileCommand:=DumpReplay,*.*", false},
        {"-XX:CompileCommand:=DumpInline,*.*", false},
        {"-XX:CompileCommand:=option,*.*,bool,DumpReplay,true", false},
        {"-XX:CompileCommand:=option,*.*,ccstr,ReplayDataFile,/tmp/r", false},
        {"-XX:CompileCommand:=quiet", true},
        {"-XX:CompileCommand:=exclude,a.B::c", true},
    };
    expect_filter_rows(cases);

    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    test::TempDir instance;
    auto run = java_in(instance.path(), {"-XX:CompileCommand:=DumpReplay,java.lang.String::*", "-Xcomp"}, {"-version"});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->exit.success()) << run->err;
    const auto replays = files_starting_with(instance.path(), "replay_pid");
    ASSERT_FALSE(replays.empty()) << run->out;
    EXPECT_NE(fs::status(replays[0]).permissions() & fs::perms::others_read, fs::perms::none);
}

// Only a compile command's command and option decide: the classes and methods it names may hold
// the words of the data-file options (the game's RegionFile, the runtime's file streams, a
// profiler), and excluding or keeping such a method from the compiler is the usual way round a
// compiler fault.
TEST(JvmArgsFilter, CompileCommandsOnMethodsNamedLikeDataFilesStay) {
    const FilterRow cases[] = {
        {"-XX:CompileCommand=exclude,net.minecraft.world.level.chunk.storage.RegionFile::write", true},
        {"-XX:CompileCommand=dontinline,java.io.FileInputStream::readBytes", true},
        {"-XX:CompileCommand=exclude,net.minecraft.util.profiling.ProfilerFiller::push", true},
        {"-XX:CompileCommand=inline,com.example.HeapDumper::dump", true},
        {"-XX:CompileCommand=exclude,com.example.Replay::run", true},
        // The command or option still decides where it names a data file.
        {"-XX:CompileCommand=DumpReplay,com.example.Plain::run", false},
        {"-XX:CompileCommand=option,com.example.Plain::run,bool,DumpInline,true", false},
    };
    expect_filter_rows(cases);
}

// Switches that end the JVM with an error report, hs_err_pid<N>.log in the working folder,
// readable by everyone and holding the whole command line with the session: a cap on the JVM's
// own allocations for testing, an abort on any failed compilation, and aborts when a safepoint,
// a VM operation or a handshake takes longer than the given time. Each is unlocked by the kept
// -XX:+UnlockDiagnosticVMOptions; the timeouts need a busy game to fire, the first two none.
TEST(JvmArgsFilter, FurtherCrashSwitchesAreRefused) {
    const FilterRow cases[] = {
        {"-XX:MallocMaxTestWords=1000", false}, {"-xx:MALLOCMAXTESTWORDS=1000", false},
        {"-XX:+AbortVMOnCompilationFailure", false}, {"-XX:-AbortVMOnCompilationFailure", true},
        {"-XX:+AbortVMOnSafepointTimeout", false}, {"-XX:-AbortVMOnSafepointTimeout", true},
        {"-XX:+AbortVMOnVMOperationTimeout", false}, {"-XX:-AbortVMOnVMOperationTimeout", true},
        {"-XX:HandshakeTimeout=1", false},
    };
    expect_filter_rows(cases);
}

// The two that need no busy game, started by a real JVM: the report lands in the working folder,
// readable by everyone, with the session in it.
TEST(JvmArgsFilter, FurtherCrashSwitchesWriteTheSessionIntoTheWorkingFolder) {
    if (!run_captured({"java", "-version"}).ok()) GTEST_SKIP() << "no java on the search path";
    const std::vector<std::vector<std::string>> cases = {
        {"-XX:MallocMaxTestWords=1000"},
        // A node limit no method fits in makes every compilation of the server compiler fail.
        {"-XX:+AbortVMOnCompilationFailure", "-XX:CompileCommand=MaxNodeLimit,java.lang.String::*,10", "-Xcomp",
         "-XX:-TieredCompilation"},
    };
    for (const auto& switches : cases) {
        SCOPED_TRACE(switches[0]);
        EXPECT_TRUE(filter_jvm_args(switches[0]).empty());
        test::TempDir instance;
        std::vector<std::string> options = {"-XX:+UnlockDiagnosticVMOptions", "-XX:-CreateCoredumpOnCrash"};
        options.insert(options.end(), switches.begin(), switches.end());
        auto run = java_in(instance.path(), options, {"-version"});
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_FALSE(run->exit.success());
        expect_one_readable_with_session(instance.path(), "hs_err_pid", *run);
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
