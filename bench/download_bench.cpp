// A client installation (`ensure_client`) against curl on a synthetic mirror shaped like the
// game's files: a version manifest, a version JSON, an asset index, about 4,000 asset objects of
// 1–32 KiB named by their SHA-1, about 100 libraries of 20 KiB–1 MiB and one 25 MiB client jar
// (about 140 MiB in all).
// nginx serves the mirror on 127.0.0.1 over HTTP and over HTTPS (a throwaway CA made for the
// run), with keep-alive.
//
// Launcher: a fresh process per round (as a player's launch), installing into an empty game
// folder: every file checked against its digest while it streams to disk. Then the same
// installation again with everything in place (the warm run).
// Floor: curl --parallel --parallel-max 20 over the same URLs, then openssl dgst -sha1 over the
// files it wrote; for the warm run, one stat of every file. Each side runs `--rounds` times per
// protocol, alternating; the medians are compared. CPU time and peak memory are those of the
// whole process tree of each side.
//
//   download_bench [--work DIR] [--rounds N] [--small N] [--large N] [--protocols http,https] [--keep]
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "game/client.h"
#include "test_endpoints.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The version id used in the version JSON's path, the client jar's folder and the ensure_client
// call; one constant keeps the documents, the mirror layout and the installation request in step.
constexpr const char* kVersion = "bench-1.0";

// The back end's events go nowhere here; they are only counted.
class CountingAppHandle : public vk::AppHandle {
public:
    // Each of these overrides answers with nothing: no data folder, no state, no dialog pick, no
    // external opening and an exit that does nothing, so the installation runs only on the game
    // folder and endpoints it is given.
    std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
    std::shared_ptr<vk::AppState> state() const override { return nullptr; }
    // The counter is atomic, so calls to emit from several threads still add up without a data
    // race.
    void emit(std::string_view, std::string) override { ++events; }
    std::optional<vk::DialogPick> pick_file(const vk::FileFilter&) override { return std::nullopt; }
    std::optional<vk::DialogPick> pick_folder() override { return std::nullopt; }
    std::optional<vk::DialogPick> save_file(const vk::FileFilter&, std::string_view) override { return std::nullopt; }
    bool open_external(std::string_view) override { return false; }
    void exit(int) override {}
    std::atomic<std::size_t> events{0};
};

// One generated file; sha1 is the hex digest the documents list for it and size its length in
// bytes.
struct MirrorFile {
    std::string rel;  // path below the mirror's root, also the URL path
    std::string sha1;
    std::uint64_t size;
};

// Every generated payload file plus the relative paths of the three documents; bytes totals the
// payload only, not the documents.
struct Mirror {
    std::vector<MirrorFile> objects;
    std::vector<MirrorFile> libraries;
    MirrorFile client;
    // Filled by write_documents, not by make_mirror; each call sets the same three paths again.
    std::vector<std::string> documents;  // the manifest, the version JSON, the asset index
    std::uint64_t bytes = 0;
};

// Hex SHA-1 of a whole buffer, the form the documents carry for every file.
std::string sha1_of(std::string_view content) {
    vk::hash::Hasher h(vk::hash::Algorithm::sha1);
    h.update(content);
    return h.finish_hex();
}

// Missing parent folders are made first, so a nested path such as
// libraries/org/bench/lib0/1.0/lib0-1.0.jar can be written in one call; the temporary stream
// closes, and so flushes, at the end of the statement.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Pseudo-random bytes that do not compress.
std::string random_bytes(std::uint64_t size, std::mt19937_64& rng) {
    // The buffer has exactly the requested size and is filled eight bytes at a time from one
    // 64-bit draw.
    std::string content(size, '\0');
    for (std::uint64_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        // The last chunk copies only what is left: for size 1027 the loop runs at 0, 8, …, 1024
        // and the final copy is 3 bytes, so nothing is written past the end.
        std::memcpy(content.data() + i, &v, std::min<std::uint64_t>(8, size - i));
    }
    return content;
}

// The mirror's files; URLs in its documents start with the placeholder origin "@ORIGIN@", which
// each protocol's copy of the documents replaces.
Mirror make_mirror(const fs::path& root, int small_count, int large_count) {
    // A fixed seed gives the same sizes and contents on every run, so file counts, digests and
    // totals can be compared between runs.
    std::mt19937_64 rng(20240611);
    Mirror m;
    // Both bounds are inclusive: objects are 1 KiB to 32 KiB, libraries 20 KiB to 1 MiB.
    std::uniform_int_distribution<std::uint64_t> small_size(1024, 32 * 1024);
    std::uniform_int_distribution<std::uint64_t> large_size(20 * 1024, 1024 * 1024);
    for (int i = 0; i < small_count; ++i) {
        const std::string content = random_bytes(small_size(rng), rng);
        const std::string sha1 = sha1_of(content);
        // Objects are stored under a folder named by the digest's first two hex characters, then
        // the full digest, so their paths follow from the hash alone.
        MirrorFile f{sha1.substr(0, 2) + "/" + sha1, sha1, content.size()};
        write_file(root / f.rel, content);
        m.objects.push_back(f);
    }
    for (int i = 0; i < large_count; ++i) {
        const std::string content = random_bytes(large_size(rng), rng);
        // The loop index keeps every library's folder and file name distinct.
        MirrorFile f{"libraries/org/bench/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar",
                     sha1_of(content), content.size()};
        write_file(root / f.rel, content);
        m.libraries.push_back(f);
    }
    {
        // 25 × 1024 × 1024 = 26,214,400 bytes.
        const std::string content = random_bytes(25 * 1024 * 1024, rng);
        m.client = {"versions/" + std::string(kVersion) + "/client.jar", sha1_of(content), content.size()};
        write_file(root / m.client.rel, content);
    }
    // With the defaults the payload averages about 4000 × 16.5 KiB ≈ 64 MiB of objects, 100 × 522
    // KiB ≈ 51 MiB of libraries and the 25 MiB jar, about 140 MiB.
    for (const auto& f : m.objects) m.bytes += f.size;
    for (const auto& f : m.libraries) m.bytes += f.size;
    m.bytes += m.client.size;
    return m;
}

// The manifest, the version JSON and the asset index for one origin, written below `root`.
void write_documents(const fs::path& root, Mirror& m, const std::string& origin) {
    // Each object gets a made-up key bench/sound<i>.ogg mapped to its hash and size; the mirror
    // stores objects only under their hash, so the keys only need to be distinct.
    std::ostringstream index;
    index << "{\"objects\":{";
    // The ternary puts a comma before every entry but the first, keeping the JSON valid.
    for (std::size_t i = 0; i < m.objects.size(); ++i)
        index << (i ? "," : "") << "\"bench/sound" << i << ".ogg\":{\"hash\":\"" << m.objects[i].sha1
              << "\",\"size\":" << m.objects[i].size << "}";
    index << "}}";
    // The index must be complete before this point, because its digest and length are written into
    // the version JSON below.
    const std::string index_text = index.str();

    std::ostringstream version;
    // The origin is baked into every URL here, which is why each protocol needs its own copy of
    // these documents.
    version << "{\"id\":\"" << kVersion << "\",\"type\":\"release\",\"mainClass\":\"net.minecraft.client.main.Main\","
            << "\"assets\":\"bench\",\"assetIndex\":{\"id\":\"bench\",\"sha1\":\"" << sha1_of(index_text)
            << "\",\"size\":" << index_text.size() << ",\"url\":\"" << origin << "/indexes/bench.json\"},"
            << "\"downloads\":{\"client\":{\"sha1\":\"" << m.client.sha1 << "\",\"size\":" << m.client.size
            << ",\"url\":\"" << origin << "/" << m.client.rel << "\"}},\"libraries\":[";
    for (std::size_t i = 0; i < m.libraries.size(); ++i) {
        const auto& f = m.libraries[i];
        // Strips the leading "libraries/", so libraries/org/bench/lib0/1.0/lib0-1.0.jar becomes
        // org/bench/lib0/1.0/lib0-1.0.jar, the artifact path relative to a libraries folder.
        const std::string path = f.rel.substr(std::string("libraries/").size());
        version << (i ? "," : "") << "{\"name\":\"org.bench:lib" << i << ":1.0\",\"downloads\":{\"artifact\":{\"path\":\""
                << path << "\",\"sha1\":\"" << f.sha1 << "\",\"size\":" << f.size << ",\"url\":\"" << origin << "/"
                << f.rel << "\"}}}";
    }
    version << "]}";
    const std::string version_text = version.str();

    // The manifest names the one version as the latest release and points at its version JSON
    // under v1/packages/bench/.
    const std::string manifest = "{\"latest\":{\"release\":\"" + std::string(kVersion) + "\"},\"versions\":[{\"id\":\"" +
                                 kVersion + "\",\"type\":\"release\",\"url\":\"" + origin + "/v1/packages/bench/" + kVersion +
                                 ".json\"}]}";
    // Written below the protocol's own root, not the shared files folder, since their contents
    // depend on the origin.
    write_file(root / "indexes/bench.json", index_text);
    write_file(root / ("v1/packages/bench/" + std::string(kVersion) + ".json"), version_text);
    write_file(root / "mc/game/version_manifest_v2.json", manifest);
    m.documents = {"mc/game/version_manifest_v2.json", "v1/packages/bench/" + std::string(kVersion) + ".json",
                   "indexes/bench.json"};
}

// Binding to port 0 on loopback lets the kernel pick an unused port, which getsockname reads back;
// the socket is closed so nginx can listen on that port afterwards.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// True when a TCP connect to the loopback port succeeds; used to poll until nginx is listening.
bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

struct Usage {
    double wall = 0;     // seconds
    double cpu = 0;      // user + system seconds of the process tree
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
    double peak_mib = 0; // the largest resident set among the tree's processes
    // Stays -1 until run_child sets the child's exit code or signal.
    int status = -1;
};

// Runs argv as a child process and waits for it; the usage covers it and every descendant it
// waited for.
Usage run_child(const std::vector<std::string>& args, const fs::path& output = {}) {
    // The pointers point into the strings of args, which outlive the exec because args lives for
    // the whole call.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Standard output of the child goes to the file when one is given; if the open fails the
        // child keeps the parent's stdout.
        if (!output.empty()) {
            int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, 1);
        }
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails; 127 matches the shell's code for a command that could
        // not be run.
        std::perror(argv[0]);
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // For example 1 s 250000 µs of user time plus 0 s 500000 µs of system time gives 1.75 s.
    u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    u.peak_mib = ru.ru_maxrss / 1024.0;
    // Same convention as the shell: a normal exit keeps its code, a child killed by signal 9
    // reports 137.
    u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return u;
}

// Going through the shell lets pipelines and && chains run, and the usage then covers every
// process the shell waited for.
Usage run_shell(const std::string& command) { return run_child({"/bin/sh", "-c", command}); }

// Single quotes make the shell take a path with spaces as one word.
std::string shell_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
bool make_certificates(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string d = shell_quoted(dir);
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // Three steps: a self-signed CA, a server key with its request, then the request signed by the
    // CA; && stops at the first failing step and 2>/dev/null hides openssl's chatter.
    const std::string script =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=bench-ca -keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "-keyout server.key -out server.csr 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out server.pem 2>/dev/null";
    // True only when every step exited with 0.
    return run_shell(script).status == 0;
}

pid_t start_nginx(const fs::path& work, const fs::path& http_root, int http_port, const fs::path& https_root,
                  int https_port, const fs::path& certs) {
    // The config and all temporary folders live under work, so nginx writes nothing outside it.
    const fs::path conf = work / "nginx.conf";
    // Made beforehand because the config below points nginx's temporary paths at them.
    for (const char* d : {"nginx-tmp/body", "nginx-tmp/proxy", "nginx-tmp/fastcgi", "nginx-tmp/uwsgi", "nginx-tmp/scgi"})
        fs::create_directories(work / d);
    std::ofstream out(conf);
    // A user directive is written only when running as root, naming the current user.
    if (::geteuid() == 0) {
        // nginx switches its workers to this user when started by root; stay who we are.
        if (passwd* pw = ::getpwuid(::geteuid())) out << "user " << pw->pw_name << ";\n";
    }
    // daemon off keeps the forked process as the nginx master, so the pid can be signalled and
    // waited for; the long keep-alive lets clients reuse connections across thousands of requests.
    out << "worker_processes 4;\n"
        << "daemon off;\n"
        << "pid " << (work / "nginx.pid").string() << ";\n"
        << "error_log " << (work / "nginx-error.log").string() << " warn;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n"
        << "  access_log off;\n"
        << "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
        << "  keepalive_timeout 120s; keepalive_requests 100000;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << (work / "nginx-tmp/body").string() << ";\n"
        << "  proxy_temp_path " << (work / "nginx-tmp/proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (work / "nginx-tmp/fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (work / "nginx-tmp/uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (work / "nginx-tmp/scgi").string() << ";\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << http_port << ";\n"
        << "    root " << http_root.string() << ";\n"
        << "    location / { }\n"
        << "  }\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << https_port << " ssl;\n"
        << "    ssl_certificate " << (certs / "server.pem").string() << ";\n"
        << "    ssl_certificate_key " << (certs / "server.key").string() << ";\n"
        << "    ssl_session_cache shared:bench:10m;\n"
        << "    root " << https_root.string() << ";\n"
        << "    location / { }\n"
        << "  }\n"
        << "}\n";
    out.close();
    // The child replaces itself with nginx; if exec fails it exits with 127 as in run_child.
    pid_t pid = ::fork();
    if (pid == 0) {
        const std::string p = work.string(), c = conf.string(), e = (work / "nginx-error.log").string();
        ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), static_cast<char*>(nullptr));
        std::perror("nginx");
        ::_exit(127);
    }
    // Polls up to 200 times 25 ms, about 5 s, until both ports accept connections.
    for (int i = 0; i < 200 && !(port_open(http_port) && port_open(https_port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Checked again after the loop; if either port is still closed, nginx is stopped and the whole
    // benchmark exits.
    if (!port_open(http_port) || !port_open(https_port)) {
        std::cerr << "nginx did not start; see " << (work / "nginx-error.log") << "\n";
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::exit(1);
    }
    return pid;
}

// Takes a copy so the caller's order is kept; for an even count it picks the upper middle, so {1,
// 2, 3, 4} gives 3, and an empty list gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The child's side: one installation into `game_dir` from `origin`, trusting `ca_file` besides
// the system's certificates. Prints the seconds `ensure_client` took.
int install(const std::string& game_dir, const std::string& origin, const std::string& ca_file) {
    // The endpoint values are changed in place in this child process only, before ensure_client
    // runs.
    auto& e = vk::test::endpoint_values();
    e.site_domain = "velkoran.invalid";
    e.cdn_base_url = origin;
    // Every official origin is the mirror's, so no URL is sent through the download proxy.
    e.mojang_meta_origin = e.piston_meta_origin = e.piston_data_origin = e.mojang_libs_origin = origin;
    e.asset_objects_origin = e.neoforge_maven_origin = e.adoptium_api_origin = origin;
    e.extra_ca_file = ca_file;
    CountingAppHandle app;
    // Only ensure_client is timed; process start and endpoint setup are left out of this figure.
    const auto t0 = Clock::now();
    auto layout = vk::ensure_client(app, game_dir, kVersion);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // On failure the error goes to stderr and the exit code 1 makes the parent stop all rounds.
    if (!layout) {
        std::cerr << "install failed: " << layout.error() << "\n";
        return 1;
    }
    // The only line on stdout; the parent reads it back from took.txt.
    std::printf("%.6f\n", took);
    return 0;
}

// s stays -1 when the file is missing or empty.
double read_seconds(const fs::path& file) {
    std::ifstream in(file);
    double s = -1;
    in >> s;
    return s;
}

// One sample per round for each metric; warm holds the second installation's seconds for the
// launcher and the stat loop's seconds for the floor.
struct Side {
    std::vector<double> wall, cpu, peak, warm;
};

}  // namespace

int main(int argc, char** argv) {
    // Child mode: run_child starts this same binary with exactly these four arguments.
    if (argc == 5 && std::string(argv[1]) == "--install") return install(argv[2], argv[3], argv[4]);

    fs::path work;
    // Defaults: 5 rounds, 4000 asset objects, 100 libraries.
    int rounds = 5, small_count = 4000, large_count = 100;
    bool keep = false;
    std::vector<std::string> protocols = {"http", "https"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option whose value is missing falls through to the usage message.
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--small" && i + 1 < argc) small_count = std::atoi(argv[++i]);
        else if (a == "--large" && i + 1 < argc) large_count = std::atoi(argv[++i]);
        else if (a == "--protocols" && i + 1 < argc) {
            // The list replaces the defaults and unknown names are dropped; an empty list leaves
            // every round with nothing to run.
            protocols.clear();
            std::stringstream list(argv[++i]);
            for (std::string p; std::getline(list, p, ',');)
                if (p == "http" || p == "https") protocols.push_back(p);
        } else if (a == "--keep") keep = true;
        else {
            std::cerr << "usage: download_bench [--work DIR] [--rounds N] [--small N] [--large N] "
                         "[--protocols http,https] [--keep]\n";
            return 2;
        }
    }
    // mkdtemp replaces the XXXXXX in place and creates the folder with a unique name.
    if (work.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "vk-download-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = tmpl;
    }
    fs::create_directories(work);
    // The benchmark's own executable, run again in --install mode for each launcher installation.
    const fs::path self = fs::read_symlink("/proc/self/exe");

    const fs::path certs = work / "certs";
    if (!make_certificates(certs)) {
        std::cerr << "openssl could not make the throwaway CA\n";
        return 1;
    }
    // A second port is drawn until it differs from the first.
    const int http_port = free_port();
    int https_port = free_port();
    while (https_port == http_port) https_port = free_port();
    const std::string http_origin = "http://127.0.0.1:" + std::to_string(http_port);
    const std::string https_origin = "https://127.0.0.1:" + std::to_string(https_port);

    // One mirror; each protocol's root holds its own documents and links to the shared files.
    const fs::path files = work / "files";
    std::cout << "mirror: generating in " << files << std::endl;
    // The payload files are generated once and shared by both protocols' roots.
    Mirror m = make_mirror(files, small_count, large_count);
    // Each protocol's root links to every top-level entry of the files folder and adds its own
    // documents; the exists check skips links already present.
    auto root_for = [&](const std::string& protocol) {
        const fs::path root = work / ("mirror-" + protocol);
        fs::create_directories(root);
        for (const auto& entry : fs::directory_iterator(files))
            if (!fs::exists(root / entry.path().filename())) fs::create_directory_symlink(entry.path(), root / entry.path().filename());
        write_documents(root, m, protocol == "http" ? http_origin : https_origin);
        return root;
    };
    const fs::path http_root = root_for("http");
    const fs::path https_root = root_for("https");
    // The 1 is the client jar; the documents add three.
    const std::size_t file_count = m.objects.size() + m.libraries.size() + 1 + m.documents.size();
    std::printf("mirror: %zu files, %.1f MiB (%zu asset objects, %zu libraries, the client jar, 3 documents)\n",
                file_count, m.bytes / 1048576.0, m.objects.size(), m.libraries.size());

    // nginx serves both roots from here until the rounds are over.
    const pid_t nginx = start_nginx(work, http_root, http_port, https_root, https_port, certs);
    const std::string ca_file = (certs / "ca.pem").string();

    // curl's list per protocol: every URL with its output path.
    auto curl_list = [&](const std::string& protocol, const fs::path& out) {
        const fs::path list = work / ("curl-" + protocol + ".cfg");
        const std::string origin = protocol == "http" ? http_origin : https_origin;
        std::ofstream l(list);
        auto add = [&](const std::string& rel) {
            l << "url = \"" << origin << "/" << rel << "\"\noutput = \"" << (out / rel).string() << "\"\n";
        };
        for (const auto& d : m.documents) add(d);
        for (const auto& f : m.objects) add(f.rel);
        for (const auto& f : m.libraries) add(f.rel);
        add(m.client.rel);
        return list;
    };

    // Indexed by protocol position, one Side per protocol for each of floor and launcher.
    std::vector<Side> floor(protocols.size()), launcher(protocols.size());
    std::vector<fs::path> installed(protocols.size());
    bool failed = false;
    // Rounds are the outer loop and protocols the inner one, so the protocols alternate, and
    // within each step the floor runs before the launcher; the first failure ends all rounds.
    for (int round = 0; round < rounds && !failed; ++round) {
        for (std::size_t p = 0; p < protocols.size() && !failed; ++p) {
            const std::string& protocol = protocols[p];
            // The floor: curl fetches, openssl hashes what it wrote.
            const fs::path curl_out = work / ("curl-out-" + protocol);
            // Removed so curl fetches every file again each round.
            fs::remove_all(curl_out);
            const fs::path list = curl_list(protocol, curl_out);
            // curl keeps up to 20 transfers open and --fail turns HTTP errors into a nonzero exit;
            // the https run trusts the throwaway CA; then openssl hashes every written file, its
            // output discarded.
            const Usage c = run_shell("curl --parallel --parallel-max 20 --create-dirs --no-progress-meter --fail " +
                                      std::string(protocol == "https" ? "--cacert " + shell_quoted(ca_file) + " " : "") +
                                      "-K " + shell_quoted(list) + " && cd " + shell_quoted(curl_out) +
                                      " && find . -type f -print0 | xargs -0 openssl dgst -sha1 > /dev/null");
            // A nonzero status from any step of the && chain.
            if (c.status != 0) {
                std::cerr << protocol << ": curl or openssl failed with " << c.status << "\n";
                failed = true;
                break;
            }
            floor[p].wall.push_back(c.wall);
            floor[p].cpu.push_back(c.cpu);
            floor[p].peak.push_back(c.peak_mib);

            // The launcher: a fresh process installs into an empty game folder, then once more
            // with everything in place.
            const fs::path game = work / ("game-" + protocol);
            // Emptied and recreated so the first installation of each round starts cold.
            fs::remove_all(game);
            fs::create_directories(game);
            const std::string origin = protocol == "http" ? http_origin : https_origin;
            const fs::path took = work / "took.txt";
            // The child's stdout goes to took.txt; its wall figure is the seconds it printed,
            // while cpu and peak cover the whole child process.
            const Usage l = run_child({self.string(), "--install", game.string(), origin, ca_file}, took);
            if (l.status != 0) {
                std::cerr << protocol << ": the installation failed with " << l.status << "\n";
                failed = true;
                break;
            }
            launcher[p].wall.push_back(read_seconds(took));
            launcher[p].cpu.push_back(l.cpu);
            launcher[p].peak.push_back(l.peak_mib);
            // A second installation into the same, now complete, folder: the warm run.
            const Usage w = run_child({self.string(), "--install", game.string(), origin, ca_file}, took);
            if (w.status != 0) {
                std::cerr << protocol << ": the warm installation failed with " << w.status << "\n";
                failed = true;
                break;
            }
            launcher[p].warm.push_back(read_seconds(took));

            // The warm floor: one stat of every file the installation placed.
            std::vector<fs::path> placed;
            // The folder walk happens before the clock starts, so only the stat calls are timed.
            for (const auto& e : fs::recursive_directory_iterator(game))
                if (e.is_regular_file()) placed.push_back(e.path());
            const auto s0 = Clock::now();
            struct stat st {};
            // The stat results are ignored; only the time the calls take matters.
            for (const auto& f : placed) ::stat(f.c_str(), &st);
            floor[p].warm.push_back(std::chrono::duration<double>(Clock::now() - s0).count());
            installed[p] = game;

            // One line per round and protocol, flushed so progress shows as it happens.
            std::printf("round %d %-5s: floor %.3f s (cpu %.2f s, %.0f MiB), launcher %.3f s (cpu %.2f s, %.0f MiB), "
                        "warm %.3f s against %.4f s for %zu stats\n",
                        round + 1, protocol.c_str(), c.wall, c.cpu, c.peak_mib, launcher[p].wall.back(), l.cpu,
                        l.peak_mib, launcher[p].warm.back(), floor[p].warm.back(), placed.size());
            std::fflush(stdout);
        }
    }

    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);

    // The summary is printed only when every round succeeded.
    if (!failed) {
        std::printf("\nmedians of %d rounds (%zu files, %.1f MiB)\n", rounds, file_count, m.bytes / 1048576.0);
        std::printf("%-6s %-28s %-26s %-26s %s\n", "", "time: launcher/floor", "cpu: launcher/floor",
                    "peak memory: launcher/floor", "warm run: launcher/stat");
        for (std::size_t p = 0; p < protocols.size(); ++p) {
            // Each ratio is launcher over floor: for example 6.6 s against 6.0 s prints 1.10x.
            const double lw = median(launcher[p].wall), fw = median(floor[p].wall);
            const double lc = median(launcher[p].cpu), fc = median(floor[p].cpu);
            const double lp = median(launcher[p].peak), fp = median(floor[p].peak);
            // Named fs_ because fs is the filesystem namespace alias.
            const double ww = median(launcher[p].warm), fs_ = median(floor[p].warm);
            // snprintf truncates to these 64-byte buffers instead of writing past them.
            char time_col[64], cpu_col[64], mem_col[64], warm_col[64];
            std::snprintf(time_col, sizeof time_col, "%.3f/%.3f s = %.2fx", lw, fw, lw / fw);
            std::snprintf(cpu_col, sizeof cpu_col, "%.2f/%.2f s = %.2fx", lc, fc, lc / fc);
            std::snprintf(mem_col, sizeof mem_col, "%.0f/%.0f MiB", lp, fp);
            std::snprintf(warm_col, sizeof warm_col, "%.3f/%.4f s = %.1fx", ww, fs_, ww / fs_);
            std::printf("%-6s %-28s %-26s %-26s %s\n", protocols[p].c_str(), time_col, cpu_col, mem_col, warm_col);
        }
        // The goal is only printed; the code does not check it.
        std::printf("goal over https: time at most 1.10x, cpu at most 1.50x, peak memory under 64 MiB; "
                    "over http no slower than before\n");
    }
    // The work folder is removed unless --keep is given, even when it was named with --work.
    if (!keep) fs::remove_all(work);
    // Exits 1 when any round failed, 0 otherwise.
    return failed ? 1 : 0;
}
