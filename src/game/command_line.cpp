#include "game/command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <set>

#include "common/unicode.h"
#include "services/folders.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLauncherBrand = "VelkoranLauncher";
constexpr std::string_view kLauncherBrandVersion = "1.0.0";

// Characters a shell, a property file or a log pattern would give a meaning of their own.
constexpr std::string_view kForbiddenChars{"\0\n\r\"';&|`$<>", 12};

// Compared with the lower-cased token. Besides agents, boot class paths, error hooks and the
// launcher's own properties, the option files are refused: -XX:VMOptionsFile and -XX:Flags read
// further options (agents, OnError commands) from a file no filter sees, and -XX:JVMCILibPath
// loads a native compiler library from any folder. The two attach switches would turn attaching
// back on after the launcher's own -XX:+DisableAttachMechanism, and the loader's class path and
// mod folder properties load code from outside the checked mods folder. JNA's properties
// (jna.library.path, jna.boot.library.path) load native code from any folder, as
// java.library.path does; the launcher's own jna.tmpdir comes from the version JSON, not from here.
//
// Beyond those, every option is refused that loads code or a native library (a class or package
// named by a property among them), opens a port, moves the runtime, reads or writes a file at a
// path it names, writes one that others can read, or sends the game's traffic elsewhere: the game
// holds the player's session, and the JVM writes its properties into every dump and recording.
// The JVM reads flag and property names case-sensitively, so comparing lower-cased text only
// ever refuses more. A -XX: flag that takes a value is named without a sign, which covers both
// "=" and ":="; a switch is named with the sign that reaches outside, so the other stays. What
// tunes the game (collectors, heap and thread sizes, GC and compiler tuning) stays.
constexpr std::string_view kBlockedPrefixes[] = {
    "-javaagent", "-agentlib", "-agentpath", "-xbootclasspath", "-xrun", "-xdebug", "-xnoagent",
    "-xx:onerror", "-xx:onoutofmemoryerror", "-xx:logfile", "-xx:dumploadedclasslist",
    "-xx:nativememorytracking", "-xx:sharedarchivefile", "-xx:errorfile", "-djava.library.path",
    "-djava.system.class.loader", "-djava.security", "-djdk.attach", "-dorg.lwjgl", "-dvelkoran.",
    "-dfile.encoding", "-dstdout.encoding", "-dstderr.encoding", "-dorg.apache.logging", "-dlog4j",
    "-dsun.", "-djdk.", "-duser.home", "-duser.dir", "--patch-module", "--module-path", "--add-opens",
    "--add-exports", "--add-reads", "--add-modules", "-cp", "-classpath", "--class-path", "-p",
    "-xx:vmoptionsfile", "-xx:flags", "-xx:jvmcilibpath", "-xx:-disableattachmechanism",
    "-xx:+enabledynamicagentloading", "-dlegacyclasspath", "-dfml.modfolders", "-djna.",

    // Ports and remote code. com.sun.management.* starts the JMX agent (a remote port whose
    // diagnostic commands load native agents even with attaching off) and com.sun.jndi.* trusts
    // remote code bases; no com.sun.* property tunes the game. The management server and the
    // attach listener start the same services from a flag; RMI loads classes from the code base
    // it names, and JNDI's provider URL and factories reach a naming server.
    "-dcom.sun.", "-xx:+managementserver", "-xx:+startattachlistener", "-djava.rmi.", "-djava.naming.",
    // The network: proxies route the game's connections (and the session they carry) through a host
    // the option names; authlib's service hosts receive the game's session. TLS key and trust
    // stores and XML catalogs are javax.* properties, refused below.
    "-dhttp.", "-dhttps.", "-dftp.", "-dsocks", "-djava.net.usesystemproxies", "-djava.net.socks.",
    "-dminecraft.api.",
    // The runtime and the class path: java.home decides which helper programs (lib/jspawnhelper)
    // and runtime files every started process uses; the others load classes from the folders they name.
    "-djava.home", "-djava.class.path", "-djava.ext.dirs", "-djava.endorsed.dirs",
    // Native libraries unpacked into, and loaded from, a folder the option names.
    "-djava.io.tmpdir", "-dio.netty.native.", "-dio.netty.tmpdir",
    // Class data archives: written at a named path or into the runtime, and read back as loaded
    // classes; ahead-of-time caches and libraries (compiled code); CRaC images (a whole process,
    // written and restored) and its native engine.
    "-xx:sharedarchive", "-xx:sharedclasslistfile", "-xx:extrasharedclasslistfile", "-xx:archiveclassesatexit",
    "-xx:+dumpsharedspaces", "-xx:+dynamicdumpsharedspaces", "-xx:aot", "-xx:crac",
    "-xx:jvmcilibdumpjniconfig", "-xx:jvmcinativelibraryerrorfile",
    // Files at a path the option names, holding the session's properties or the heap itself:
    // flight recordings, heap dumps, the heap kept in a file, compiler replay data, the pause file,
    // perf data files, logging and preferences files.
    "-xx:startflightrecording", "-xx:flightrecorderoptions", "-xx:heapdumppath", "-xx:allocateheapat",
    "-xx:allocateoldgenat", "-xx:replaydatafile", "-xx:inlinedatafile", "-xx:pauseatstartupfile",
    "-xx:perfdatasave", "-xx:+perfdatasave", "-djava.util.logging.", "-djava.util.prefs.",
    // The launcher's -XX:+PerfDisableSharedMem keeps the perf data file, which holds the whole
    // command line with the session, out of the temporary folder.
    "-xx:-perfdisablesharedmem",
    // A GraalVM found on the search path: compiler graphs sent to a host and port or dumped into
    // a folder, its log file, and an options file that no filter sees.
    "-dgraal.dump", "-dgraal.printgraph", "-dgraal.logfile", "-dgraal.options",
    // The JVM's own output log, hotspot_pid<N>.log in the instance folder, readable by everyone and
    // holding the whole command line with the session; the compilation log implies it. The perf
    // map is written into the temporary folder at exit, and the pause file into the instance folder
    // (the JVM then waits for it to be removed). The compiler's command file is read from a path.
    // Output to the console (DisplayVMOutputToStderr, PrintFlagsFinal) stays.
    "-xx:+logvmoutput", "-xx:+logcompilation", "-xx:+dumpperfmapatexit", "-xx:+pauseatstartup",
    "-xx:compilecommandfile",
    // The runtime's providers, each a class loaded by the name the property gives: every javax.*
    // property (the MBean server builder, accessibility helpers, sound mixers, XML factories and
    // catalogs, TLS stores), URL protocol and content handler packages, file system, selector,
    // channel and thread pool providers (java.nio.*), the common pool's thread factory and
    // exception handler, and the time zone rules provider. The currency data is read from a file.
    "-djavax.", "-djava.protocol.handler.pkgs", "-djava.content.handler.pkgs", "-djava.nio.",
    "-djava.util.concurrent.forkjoinpool.common.threadfactory",
    "-djava.util.concurrent.forkjoinpool.common.exceptionhandler", "-djava.time.zone.", "-djava.util.currency.",
    // The game's libraries. commons-logging appends its diagnostics to the file its
    // diagnostics.dest names and loads the log and factory classes its properties name. Log4j
    // reads its asynchronous loggers' exception handler classes under names without its own
    // prefix (AsyncLogger.ExceptionHandler, AsyncLoggerConfig.ExceptionHandler); the rest of its
    // properties start with log4j or org.apache.logging. SLF4J's provider is a class; its simple
    // logger, which a mod may bring, writes the log file its logFile names. Mixin loads the
    // service classes its properties name, reads a remapping file and exports transformed classes
    // into a folder. Nashorn (the loader's core mods) takes engine options from nashorn.args,
    // among them a class path and a folder for dumped classes, and keeps code caches in the
    // folders its properties name. OSHI reads the system's /proc, /sys and /dev from the paths its
    // properties give, and ICU its data from the folders com.ibm.icu.impl.ICUBinary.dataPath
    // names. Netty's custom leak detector is a class.
    "-dorg.apache.commons.logging.", "-dasynclogger", "-dslf4j.", "-dorg.slf4j.", "-dmixin.", "-dnashorn.",
    "-doshi.", "-dcom.ibm.icu.", "-dio.netty.customresourceleakdetector",
    // The compiler's directives are read from the file named; an exception named for aborting and
    // a crash on running out of memory end the JVM with an error report, hs_err_pid<N>.log in the
    // instance folder, readable by everyone and holding the whole command line with the session.
    // So do a cap on the JVM's own allocations, an abort on any failed compilation, and aborts when
    // a safepoint, a VM operation or a handshake takes longer than a given time.
    "-xx:compilerdirectivesfile", "-xx:abortvmonexception", "-xx:+crashonoutofmemoryerror",
    "-xx:mallocmaxtestwords", "-xx:+abortvmoncompilationfailure", "-xx:+abortvmonsafepointtimeout",
    "-xx:+abortvmonvmoperationtimeout", "-xx:handshaketimeout",
    // The runtime's files and classes under names of their own: the user's MIME table, colour
    // profiles, method handle classes dumped into the working folder (and the rest of
    // java.lang.invoke's debugging switches), SAX drivers and parsers, Swing's look and feel.
    "-dcontent.types.user.table", "-djava.iccprofile.path", "-djava.lang.invoke.", "-dorg.xml.sax.", "-dswing.",
};

// Compile commands are kept (quiet, inline, exclude), except those whose command or option names
// data files the compiler writes into the working folder (DumpReplay, DumpInline) or reads
// (ReplayDataFile, InlineDataFile and the like). Both spellings that set the list count: "=" adds
// a command, ":=" replaces the list with one.
constexpr std::string_view kCompileCommandForms[] = {"-xx:compilecommand=", "-xx:compilecommand:="};
constexpr std::string_view kCompileCommandFileOptions[] = {"dumpreplay", "dumpinline", "replaydatafile",
                                                           "inlinedatafile"};

// Whether a compile command's value names a data-file command or option as a whole word; class
// and method names in its pattern (RegionFile::write, HeapDumper::dump) are no such word.
bool names_compile_data_file(std::string_view value) {
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    };
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && !word_char(value[i])) ++i;
        const std::size_t start = i;
        while (i < value.size() && word_char(value[i])) ++i;
        const std::string_view word = value.substr(start, i - start);
        for (std::string_view option : kCompileCommandFileOptions)
            if (word == option) return true;
    }
    return false;
}

constexpr std::array<std::string_view, 6> kAllowedPrefixes = {"-xmx", "-xms", "-xss", "-xmn", "-xx:", "-d"};

constexpr std::array<std::string_view, 4> kQuickPlayOptions = {
    "--quickPlayPath", "--quickPlaySingleplayer", "--quickPlayMultiplayer", "--quickPlayRealms"};

// Decodes the UTF-8 character at `i`; a byte that starts no valid character counts as one
// character of its own (never white space).
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < text.size()) {
        const std::size_t at = i;
        const bool space = unicode::is_white_space(next_char(text, i));
        if (space && in_token) {
            out.push_back(text.substr(start, at - start));
            in_token = false;
        } else if (!space && !in_token) {
            start = at;
            in_token = true;
        }
    }
    if (in_token) out.push_back(text.substr(start));
    return out;
}

bool accepted_jvm_token(std::string_view token) {
    if (token.empty() || token.size() > 256) return false;
    if (token.find_first_of(kForbiddenChars) != std::string_view::npos) return false;
    const std::string lower = unicode::to_lower(token);
    for (std::string_view p : kBlockedPrefixes)
        if (lower.starts_with(p)) return false;
    for (std::string_view form : kCompileCommandForms)
        if (lower.starts_with(form) && names_compile_data_file(std::string_view(lower).substr(form.size())))
            return false;
    for (std::string_view p : kAllowedPrefixes)
        if (lower.starts_with(p)) return true;
    return false;
}

// The entry's rules; an absent, null or malformed list counts as none.
std::optional<std::vector<Rule>> entry_rules(const json::Value& entry) {
    const json::Value* rules = entry.find("rules");
    if (!rules || !rules->is_array()) return std::nullopt;
    std::vector<Rule> out;
    for (const json::Value& r : rules->items()) {
        auto rule = read_rule(r);
        if (!rule) return std::nullopt;
        out.push_back(std::move(rule).value());
    }
    return out;
}

void remove_quick_play(std::vector<std::string>& args) {
    auto is_quick_play = [](const std::string& a) {
        for (std::string_view o : kQuickPlayOptions)
            if (a == o) return true;
        return false;
    };
    std::vector<std::string> out;
    out.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (is_quick_play(args[i])) {
            if (i + 1 == args.size()) break;        // an option with nothing after it
            if (args[i + 1].empty()) {              // an option with its empty value
                ++i;
                continue;
            }
        }
        out.push_back(std::move(args[i]));
    }
    args = std::move(out);
}

// The size in bytes of a maximum heap as the JVM reads it: decimal or "0x" hexadecimal digits and
// at most one unit letter (k, m, g, t in either case). None for anything the JVM would refuse,
// 0 and values beyond 64 bits among them.
std::optional<std::uint64_t> heap_size_bytes(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            case 't': case 'T': shift = 40; break;
            default: break;
        }
        if (shift) text.remove_suffix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// The smallest of the launcher's maximum heap and every maximum among the player's kept options
// (-Xmx and its long form), in bytes. The JVM takes the last one given; the smallest is the one
// that can never be exceeded, whichever of them that is.
std::uint64_t smallest_maximum_heap(std::uint32_t memory_mb, const std::vector<std::string>& player_args) {
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    if (memory_mb > 0) smallest = std::uint64_t{memory_mb} * kMiB;
    for (const std::string& arg : player_args) {
        std::optional<std::uint64_t> size;
        if (arg.starts_with("-Xmx")) size = heap_size_bytes(std::string_view(arg).substr(4));
        else if (arg.starts_with("-XX:MaxHeapSize=")) size = heap_size_bytes(std::string_view(arg).substr(16));
        if (size) smallest = std::min(smallest, *size);
    }
    return smallest;
}

// The launcher's initial heap, when the player sets none: the smallest of 512 MiB and every
// maximum heap. The JVM refuses to start when the initial heap exceeds the maximum, and the
// player's options come after the launcher's. Written in whole MiB, rounded down; a maximum below
// 1 MiB, which the JVM refuses as too small anyway, is written in KiB or bytes rather than as 0.
std::string initial_heap_option(std::uint32_t memory_mb, const std::vector<std::string>& player_args) {
    const std::uint64_t smallest = std::min(512 * kMiB, smallest_maximum_heap(memory_mb, player_args));
    if (smallest >= kMiB) return "-Xms" + std::to_string(smallest / kMiB) + "M";
    if (smallest >= 1024) return "-Xms" + std::to_string(smallest / 1024) + "K";
    return "-Xms" + std::to_string(smallest);
}

// The JVM's collectors: it refuses to start with more than one chosen. AggressiveHeap chooses the
// parallel collector by itself.
constexpr std::array<std::string_view, 7> kCollectorFlags = {"UseSerialGC", "UseParallelGC", "UseG1GC", "UseZGC",
                                                            "UseShenandoahGC", "UseEpsilonGC", "AggressiveHeap"};

// Whether the player's kept options leave a collector switched on. The JVM reads flag names
// case-sensitively and the last setting of a flag wins, so "-XX:+UseZGC -XX:-UseZGC" chooses none.
bool chooses_collector(const std::vector<std::string>& player_args) {
    std::array<bool, kCollectorFlags.size()> on{};
    for (const std::string& arg : player_args) {
        if (!arg.starts_with("-XX:+") && !arg.starts_with("-XX:-")) continue;
        const std::string_view name = std::string_view(arg).substr(5);
        for (std::size_t i = 0; i < kCollectorFlags.size(); ++i)
            if (name == kCollectorFlags[i]) on[i] = arg[4] == '+';
    }
    return std::find(on.begin(), on.end(), true) != on.end();
}

// Whether the player's kept options give any of these -XX: flags a value, written as the JVM reads it.
bool sets_flag(const std::vector<std::string>& player_args, std::initializer_list<std::string_view> names) {
    for (const std::string& arg : player_args) {
        if (!arg.starts_with("-XX:")) continue;
        const std::string_view rest = std::string_view(arg).substr(4);
        for (std::string_view name : names)
            if (rest.starts_with(name) && rest.substr(name.size()).starts_with('=')) return true;
    }
    return false;
}

// The launcher's SurvivorRatio of 32 stops the JVM unless the maximum heap holds at least 32 of
// the collector's regions ("must be less than or equal to ergonomic SurvivorRatio maximum"), so it
// stays only where that holds for sure: the player neither sets the ratio nor the region size
// (G1's, or Shenandoah's through its size or its target count), and every maximum heap is at
// least 64 MiB. Below that, the collectors' own regions (ZGC's 2 MiB, G1's 1 MiB) may already be
// too few; above it, their ergonomic regions never are. Flag names are read as the JVM reads
// them: one it does not know stops it anyway.
bool keeps_survivor_ratio(std::uint32_t memory_mb, const std::vector<std::string>& player_args) {
    if (sets_flag(player_args, {"SurvivorRatio", "G1HeapRegionSize", "ShenandoahRegionSize",
                                "ShenandoahMinRegionSize", "ShenandoahTargetNumRegions"}))
        return false;
    return smallest_maximum_heap(memory_mb, player_args) >= 64 * kMiB;
}

// Whether the player's kept options set the initial or the minimum heap, or the old generation's
// initial size: the serial collector gives the young generation only what an initial heap leaves
// beside the old one, and stops before starting when that is too little.
bool sets_initial_heap(const std::vector<std::string>& player_args) {
    for (const std::string& arg : player_args)
        if (arg.starts_with("-Xms")) return true;
    return sets_flag(player_args, {"InitialHeapSize", "MinHeapSize", "OldSize"});
}

}  // namespace

std::vector<std::string> filter_jvm_args(std::string_view text) {
    std::vector<std::string> out;
    if (unicode::trim(text).empty()) return out;
    for (std::string_view raw : split_white_space(text)) {
        const std::string_view token = unicode::trim(raw);
        if (accepted_jvm_token(token)) out.emplace_back(token);
    }
    return out;
}

std::string substitute_placeholders(std::string_view text, const PlaceholderTable& table) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find("${", i);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        auto hit = table.find(text.substr(open + 2, close - open - 2));
        if (hit == table.end()) {
            // Not ours: keep "${" and look for a placeholder from the next character on.
            out.append(text.substr(i, open + 2 - i));
            i = open + 2;
            continue;
        }
        out.append(text.substr(i, open - i));
        out.append(hit->second);
        i = close + 1;
    }
    out.append(text.substr(i));
    return out;
}

void expand_argument(const json::Value& entry, const PlaceholderTable& table, std::vector<std::string>& out) {
    if (entry.is_string()) {
        out.push_back(substitute_placeholders(entry.as_string(), table));
        return;
    }
    if (!entry.is_object()) return;
    if (!rules_allow(entry_rules(entry))) return;
    const json::Value* value = entry.find("value");
    if (!value) return;
    if (value->is_string()) {
        out.push_back(substitute_placeholders(value->as_string(), table));
    } else if (value->is_array()) {
        for (const json::Value& item : value->items())
            if (item.is_string()) out.push_back(substitute_placeholders(item.as_string(), table));
    }
}

fs::path javaw_path(const fs::path& path) {
    return path.has_filename() ? path.parent_path() / "javaw.exe" : path / "javaw.exe";
}

LaunchCommand build_launch_command(const GameLayout& layout, const fs::path& instance_dir, const fs::path& natives_dir,
                                   const VersionJson& version, const std::optional<VersionJson>& parent,
                                   const fs::path& java, const Settings& settings, const AuthState& session) {
    const bool inherits = version.inheritsFrom.has_value();
    const std::string natives = path_text(natives_dir);

    PlaceholderTable table;
    table["natives_directory"] = natives;
    table["library_directory"] = path_text(layout.libraries_dir);
    table["classpath_separator"] = ":";
    table["launcher_name"] = std::string(kLauncherBrand);
    table["launcher_version"] = std::string(kLauncherBrandVersion);
    table["version_name"] = version.id;
    table["game_directory"] = path_text(instance_dir);
    table["assets_root"] = path_text(layout.game_dir / "assets");
    table["game_assets"] = path_text(layout.legacy_assets_dir);
    table["assets_index_name"] = version.assets ? *version.assets
                                 : parent && parent->assets ? *parent->assets
                                                            : std::string("legacy");
    table["user_properties"] = "{}";
    table["version_type"] = version.type;
    table["resolution_width"] = std::to_string(settings.resolutionW);
    table["resolution_height"] = std::to_string(settings.resolutionH);
    table["auth_player_name"] = session.nick;
    table["auth_uuid"] = session.uuid;
    table["auth_access_token"] = "0";
    table["auth_session"] = "token:0";
    table["user_type"] = "legacy";
    table["clientid"] = "";
    table["auth_xuid"] = "";
    table["quickPlayPath"] = "";
    table["quickPlaySingleplayer"] = "";
    table["quickPlayMultiplayer"] = "";
    table["quickPlayRealms"] = "";

    // Class path: the parent's libraries, then the version's, each path once at its first place.
    std::vector<std::string> class_path;
    std::set<std::string> taken;
    auto add_entry = [&](std::string entry) {
        if (taken.insert(entry).second) class_path.push_back(std::move(entry));
    };
    auto add_libraries = [&](const VersionJson& v) {
        for (const LibEntry& lib : v.libraries) {
            if (!rules_allow(lib.rules) || !lib.downloads || !lib.downloads->artifact ||
                !lib.downloads->artifact->path)
                continue;
            add_entry(path_text(layout.libraries_dir / *lib.downloads->artifact->path));
        }
    };
    if (parent) add_libraries(*parent);
    add_libraries(version);
    if (!inherits && file_present(layout.client_jar)) add_entry(path_text(layout.client_jar));
    std::string class_path_text;
    for (std::size_t i = 0; i < class_path.size(); ++i) {
        if (i) class_path_text += ':';
        class_path_text += class_path[i];
    }
    table["classpath"] = class_path_text;

    std::vector<std::string> player_args = filter_jvm_args(settings.jvmArgs);
    std::vector<std::string> args = {"-Xmx" + std::to_string(settings.memoryMb) + "M"};
    // The player's own choices stand in for the launcher's where both together would stop the JVM:
    // an initial heap beside a minimum above it or an old generation that fills it, two collectors,
    // a young generation's least share above its greatest, a survivor ratio above what the heap's
    // regions allow, or a first tenuring threshold above the greatest (the parallel collector
    // checks it). The launcher's G1 tuning stays under another collector, which ignores it.
    if (!sets_initial_heap(player_args)) args.push_back(initial_heap_option(settings.memoryMb, player_args));
    if (!chooses_collector(player_args)) args.emplace_back("-XX:+UseG1GC");
    args.insert(args.end(),
                {"-XX:+ParallelRefProcEnabled", "-XX:MaxGCPauseMillis=200", "-XX:+UnlockExperimentalVMOptions"});
    if (!sets_flag(player_args, {"G1NewSizePercent", "G1MaxNewSizePercent"}))
        args.insert(args.end(), {"-XX:G1NewSizePercent=20", "-XX:G1MaxNewSizePercent=40"});
    args.insert(args.end(), {
        "-XX:G1ReservePercent=20",
        "-XX:G1HeapWastePercent=5",
        "-XX:G1MixedGCCountTarget=4",
        "-XX:InitiatingHeapOccupancyPercent=15",
        "-XX:G1MixedGCLiveThresholdPercent=90",
        "-XX:G1RSetUpdatingPauseTimePercent=5",
    });
    if (keeps_survivor_ratio(settings.memoryMb, player_args)) args.emplace_back("-XX:SurvivorRatio=32");
    args.emplace_back("-XX:+PerfDisableSharedMem");
    if (!sets_flag(player_args, {"InitialTenuringThreshold"})) args.emplace_back("-XX:MaxTenuringThreshold=1");
    args.insert(args.end(), {
        "-XX:+DisableExplicitGC",
        "-XX:+UseStringDeduplication",
        "-XX:+OptimizeStringConcat",
        "-Dfile.encoding=UTF-8",
        "-Dstdout.encoding=UTF-8",
        "-Dstderr.encoding=UTF-8",
        "-Djava.library.path=" + natives,
        "-Dminecraft.launcher.brand=" + std::string(kLauncherBrand),
        "-Dminecraft.launcher.version=" + std::string(kLauncherBrandVersion),
        "-XX:+DisableAttachMechanism",
        "-Djdk.attach.allowAttachSelf=false",
    });
    if (inherits) {
        args.push_back("-Dfml.ignoreInvalidMinecraftCertificates=true");
        args.push_back("-Dfml.ignorePatchDiscrepancies=true");
    }
    for (std::string& token : player_args) args.push_back(std::move(token));
    args.push_back(std::string(kSessionTokenProperty) + session.token);
    args.push_back("-Dvelkoran.auth.nick=" + session.nick);
    args.push_back("-Dvelkoran.auth.uuid=" + session.uuid);

    if (parent && parent->arguments && parent->arguments->jvm)
        for (const json::Value& e : *parent->arguments->jvm) expand_argument(e, table, args);
    if (version.arguments && version.arguments->jvm)
        for (const json::Value& e : *version.arguments->jvm) expand_argument(e, table, args);

    bool has_class_path = false;
    for (const std::string& a : args)
        has_class_path = has_class_path || a == "-p" || a == "--module-path" || a == class_path_text;
    if (!has_class_path) {
        args.push_back("-cp");
        args.push_back(class_path_text);
    }

    args.push_back(version.mainClass);

    if (parent && parent->arguments && parent->arguments->game)
        for (const json::Value& e : *parent->arguments->game) expand_argument(e, table, args);
    if (version.arguments && version.arguments->game)
        for (const json::Value& e : *version.arguments->game) expand_argument(e, table, args);

    if (settings.fullscreen) {
        args.push_back("--fullscreen");
    } else {
        args.push_back("--width");
        args.push_back(std::to_string(settings.resolutionW));
        args.push_back("--height");
        args.push_back(std::to_string(settings.resolutionH));
    }

    std::erase(args, std::string("--demo"));
    remove_quick_play(args);

    const fs::path program = java.filename() == "java.exe" ? javaw_path(java) : java;
    LaunchCommand command;
    command.argv.reserve(args.size() + 1);
    command.argv.push_back(path_text(program));
    for (std::string& a : args) command.argv.push_back(std::move(a));
    command.work_dir = instance_dir;
    return command;
}

}  // namespace vk
