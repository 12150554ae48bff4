// The download pool against curl on a synthetic mirror shaped like the game's files: about 4,000
// asset objects of 1–64 KiB named by their SHA-1, about 100 libraries of 0.1–5 MiB and one
// 25 MiB client jar, served on 127.0.0.1 by nginx with keep-alive.
//
// Pool: download_parallel at 20 workers for the small files, then 12 for the larger ones, every
// file checked against its digest while it streams to disk.
// Baseline: curl --parallel --parallel-max 20 over the same URLs, then openssl dgst -sha1 over the
// files it wrote. Each side runs `--rounds` times, alternating; the medians are compared.
//
//   download_bench [--work DIR] [--rounds N] [--small N] [--large N] [--keep]
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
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
#include <string>
#include <thread>
#include <vector>

#include "common/hash.h"
#include "services/download.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The back end's events go nowhere here; the pool's are only counted.
class CountingAppHandle : public vk::AppHandle {
public:
    std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
    std::shared_ptr<vk::AppState> state() const override { return nullptr; }
    void emit(std::string_view, std::string) override { ++events; }
    std::optional<vk::DialogPick> pick_file(const vk::FileFilter&) override { return std::nullopt; }
    std::optional<vk::DialogPick> pick_folder() override { return std::nullopt; }
    std::optional<vk::DialogPick> save_file(const vk::FileFilter&, std::string_view) override { return std::nullopt; }
    bool open_external(std::string_view) override { return false; }
    void exit(int) override {}
    std::atomic<std::size_t> events{0};
};

struct MirrorFile {
    std::string rel;  // path below the mirror's root, also the URL path
    std::string sha1;
    std::uint64_t size;
};

struct Mirror {
    std::vector<MirrorFile> small;
    std::vector<MirrorFile> large;  // libraries and the client jar
};

// Pseudo-random bytes that do not compress, written in 64 KiB pieces while they are hashed.
MirrorFile write_random_file(const fs::path& root, const std::string& rel_dir, const std::string& name_suffix,
                             std::uint64_t size, std::mt19937_64& rng, bool name_by_hash) {
    vk::hash::Hasher h(vk::hash::Algorithm::sha1);
    std::string content;
    content.resize(size);
    for (std::uint64_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(content.data() + i, &v, std::min<std::uint64_t>(8, size - i));
    }
    h.update(content);
    const std::string sha1 = h.finish_hex();
    std::string rel;
    if (name_by_hash)
        rel = rel_dir + "/" + sha1.substr(0, 2) + "/" + sha1;
    else
        rel = rel_dir + "/" + name_suffix;
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return {rel, sha1, size};
}

Mirror make_mirror(const fs::path& root, int small_count, int large_count) {
    std::mt19937_64 rng(20240611);
    Mirror m;
    std::uniform_int_distribution<std::uint64_t> small_size(1024, 64 * 1024);
    std::uniform_int_distribution<std::uint64_t> large_size(100 * 1024, 5 * 1024 * 1024);
    for (int i = 0; i < small_count; ++i)
        m.small.push_back(write_random_file(root, "objects", "", small_size(rng), rng, true));
    for (int i = 0; i < large_count; ++i)
        m.large.push_back(write_random_file(root, "libraries", "lib" + std::to_string(i) + ".jar", large_size(rng), rng, false));
    m.large.push_back(write_random_file(root, "versions", "client.jar", 25 * 1024 * 1024, rng, false));
    return m;
}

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

pid_t start_nginx(const fs::path& work, const fs::path& mirror, int port) {
    const fs::path conf = work / "nginx.conf";
    for (const char* d : {"nginx-tmp/body", "nginx-tmp/proxy", "nginx-tmp/fastcgi", "nginx-tmp/uwsgi", "nginx-tmp/scgi"})
        fs::create_directories(work / d);
    std::ofstream out(conf);
    if (::geteuid() == 0) {
        // nginx switches its workers to this user when started by root; stay who we are.
        if (passwd* pw = ::getpwuid(::geteuid())) out << "user " << pw->pw_name << ";\n";
    }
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
        << "    listen 127.0.0.1:" << port << ";\n"
        << "    root " << mirror.string() << ";\n"
        << "    location / { }\n"
        << "  }\n"
        << "}\n";
    out.close();
    pid_t pid = ::fork();
    if (pid == 0) {
        const std::string p = work.string(), c = conf.string(), e = (work / "nginx-error.log").string();
        ::execlp("nginx", "nginx", "-p", p.c_str(), "-c", c.c_str(), "-e", e.c_str(), static_cast<char*>(nullptr));
        std::perror("nginx");
        ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!port_open(port)) {
        std::cerr << "nginx did not start; see " << (work / "nginx-error.log") << "\n";
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::exit(1);
    }
    return pid;
}

int run_shell(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The peak resident memory of this process since the last reset, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long current_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work;
    int rounds = 3, small_count = 4000, large_count = 100;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--small" && i + 1 < argc) small_count = std::atoi(argv[++i]);
        else if (a == "--large" && i + 1 < argc) large_count = std::atoi(argv[++i]);
        else if (a == "--keep") keep = true;
        else {
            std::cerr << "usage: download_bench [--work DIR] [--rounds N] [--small N] [--large N] [--keep]\n";
            return 2;
        }
    }
    if (work.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "vk-download-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = tmpl;
    }
    fs::create_directories(work);
    const fs::path mirror = work / "mirror";

    std::cout << "mirror: generating in " << mirror << std::endl;
    const Mirror m = make_mirror(mirror, small_count, large_count);
    std::uint64_t small_bytes = 0, large_bytes = 0;
    for (const auto& f : m.small) small_bytes += f.size;
    for (const auto& f : m.large) large_bytes += f.size;
    std::printf("mirror: %zu small files (%.1f MiB), %zu larger files (%.1f MiB)\n", m.small.size(),
                small_bytes / 1048576.0, m.large.size(), large_bytes / 1048576.0);

    const int port = free_port();
    const pid_t nginx = start_nginx(work, mirror, port);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";

    // curl's list: every URL with its output path.
    const fs::path curl_out = work / "curl-out";
    const fs::path curl_list = work / "curl-list.cfg";
    {
        std::ofstream list(curl_list);
        for (const auto* group : {&m.small, &m.large})
            for (const auto& f : *group)
                list << "url = \"" << origin << f.rel << "\"\noutput = \"" << (curl_out / f.rel).string() << "\"\n";
    }

    const fs::path pool_out = work / "pool-out";
    auto jobs_for = [&](const std::vector<MirrorFile>& files) {
        std::vector<vk::DownloadJob> jobs;
        jobs.reserve(files.size());
        for (const auto& f : files) jobs.push_back({origin + f.rel, pool_out / f.rel, f.sha1, f.size});
        return jobs;
    };

    std::vector<double> curl_times, curl_fetch_times, pool_times, pool_small_times, pool_large_times;
    long pool_peak_kib = 0, rss_before_kib = 0;
    std::size_t events = 0;
    for (int round = 0; round < rounds; ++round) {
        // The baseline: curl fetches, openssl hashes what it wrote.
        fs::remove_all(curl_out);
        const auto c0 = Clock::now();
        int rc = run_shell("curl --parallel --parallel-max 20 --create-dirs --no-progress-meter --fail -K " + quoted(curl_list));
        if (rc != 0) {
            std::cerr << "curl failed with " << rc << "\n";
            break;
        }
        const auto c_fetched = Clock::now();
        curl_fetch_times.push_back(seconds(c_fetched - c0));
        rc = run_shell("cd " + quoted(curl_out) + " && find . -type f -print0 | xargs -0 openssl dgst -sha1 > /dev/null");
        const auto c1 = Clock::now();
        if (rc != 0) {
            std::cerr << "openssl dgst failed with " << rc << "\n";
            break;
        }
        curl_times.push_back(seconds(c1 - c0));

        // The pool.
        fs::remove_all(pool_out);
        auto small_jobs = jobs_for(m.small);
        auto large_jobs = jobs_for(m.large);
        CountingAppHandle app;
        rss_before_kib = current_rss_kib();
        reset_peak_rss();
        const auto p0 = Clock::now();
        auto small = vk::download_parallel(app, std::move(small_jobs), "assets", 20);
        const auto p1 = Clock::now();
        auto large = small.ok() ? vk::download_parallel(app, std::move(large_jobs), "libraries", 12) : small;
        const auto p2 = Clock::now();
        pool_peak_kib = std::max(pool_peak_kib, peak_rss_kib());
        if (!small.ok() || !large.ok()) {
            std::cerr << "pool failed: " << (small.ok() ? large.error() : small.error()) << "\n";
            break;
        }
        events = app.events.load();
        pool_times.push_back(seconds(p2 - p0));
        pool_small_times.push_back(seconds(p1 - p0));
        pool_large_times.push_back(seconds(p2 - p1));
        std::printf("round %d: curl+openssl %.3f s (curl alone %.3f s), pool %.3f s (small %.3f s, larger %.3f s)\n",
                    round + 1, curl_times.back(), curl_fetch_times.back(), pool_times.back(), pool_small_times.back(),
                    pool_large_times.back());
    }

    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);

    int status = 0;
    if (pool_times.size() == static_cast<std::size_t>(rounds) && curl_times.size() == static_cast<std::size_t>(rounds)) {
        const double c = median(curl_times), p = median(pool_times);
        const double total_mib = (small_bytes + large_bytes) / 1048576.0;
        std::printf("median: curl+openssl %.3f s (%.0f MiB/s), pool %.3f s (%.0f MiB/s)\n", c, total_mib / c, p,
                    total_mib / p);
        std::printf("ratio pool/curl: %.3f (goal at most 1.10); against curl alone, without hashing: %.3f\n", p / c,
                    p / median(curl_fetch_times));
        std::printf("pool peak resident memory: %.1f MiB (process before the pool: %.1f MiB; goal under 64 MiB)\n",
                    pool_peak_kib / 1024.0, rss_before_kib / 1024.0);
        std::printf("progress events of the last round: %zu\n", events);
    } else {
        status = 1;
    }
    if (!keep) fs::remove_all(work);
    return status;
}
