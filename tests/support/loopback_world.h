#pragma once
// A small world of HTTP/1.1 servers on 127.0.0.1 for tests: scripted routes, a request log,
// injected faults (HTML pages with status 200, error statuses, connections closed before the
// answer or inside the body, stalls, fail-N-times-then-succeed) and TLS under a test CA that is
// made when the process first asks for it. Nothing here listens anywhere but on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_endpoints.h"

namespace vk::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target without its query
    std::string query;   // after '?', empty when there is none
    HeaderList headers;  // in arrival order, names as sent
    std::string body;
    std::chrono::steady_clock::time_point time;  // when the request's head had arrived
    std::size_t connection = 0;                  // serial number of the connection it came on

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class Fault {
    none,
    close_before_answer,  // reads the request, then closes without a byte of answer
    close_in_body,        // sends the head and `fault_after` bytes of the body, then closes
    stall,                // waits `delay` before answering
    stall_in_body,        // sends the head and `fault_after` bytes, waits `delay`, then the rest
    trickle,              // sends the body `fault_after` bytes at a time, waiting `delay` before each
    held,                 // waits until the test calls LoopbackServer::release, then answers
    endless,              // sends the head without a length, then the body over and over until the client goes
    unsized,              // sends the head without a length, then the body, then closes: the close ends the body
};

struct Reply {
    int status = 200;
    HeaderList headers;  // "Content-Length" is added unless given
    std::string body;
    std::optional<std::filesystem::path> body_file;  // the body comes from this file instead
    Fault fault = Fault::none;
    std::size_t fault_after = 0;
    std::chrono::milliseconds delay{0};

    static Reply ok(std::string body, std::string content_type = "application/octet-stream");
    static Reply json(std::string text, int status = 200);
    static Reply file(std::filesystem::path path, std::string content_type = "application/octet-stream");
    // An error status with a short text body.
    static Reply status_only(int status);
    // Status 200 with an HTML document, as a captive portal or a misconfigured CDN answers.
    static Reply html_page();
    static Reply redirect(std::string location, int status = 302);
    static Reply closed_before_answer();
    static Reply closed_in_body(std::string body, std::size_t after);
    static Reply stalled(std::chrono::milliseconds delay, Reply then = Reply::ok(""));
    static Reply stalled_in_body(std::string body, std::size_t after, std::chrono::milliseconds delay);
    // A slow link: `piece` bytes of the body every `every`.
    static Reply trickled(std::string body, std::size_t piece, std::chrono::milliseconds every);
    // `then`, answered only once the test releases the server's held answers.
    static Reply held(Reply then);
    // A body without end: `piece` again and again, until the client stops reading and closes.
    static Reply endless(std::string piece = std::string(64 * 1024, 'e'));
    // `body` without a length: the connection's close ends it.
    static Reply unsized(std::string body);
};

using Handler = std::function<Reply(const LoggedRequest&)>;

class LoopbackServer {
public:
    enum class Scheme { http, https };

    // Listens on 127.0.0.1 at `port` (0: a free one) and serves until stopped.
    explicit LoopbackServer(Scheme scheme = Scheme::http, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const;
    bool tls() const;
    std::string origin() const;                      // "http://127.0.0.1:{port}" or https
    std::string url(std::string_view target) const;  // origin + target ("/a/b?c")

    // A route matches the method ("*": any) and the path exactly, or every path below a prefix
    // written "/prefix/*". The route added last wins; unmatched requests get 404.
    void route(std::string method, std::string path, Reply reply);
    void route(std::string method, std::string path, Handler handler);
    // One reply per request, in order; the last one then repeats.
    void route_sequence(std::string method, std::string path, std::vector<Reply> replies);
    // `failure` for the first `times` requests, `success` from then on.
    void fail_then_succeed(std::string method, std::string path, std::size_t times, Reply failure, Reply success);
    // GET and HEAD of the files below `root` under the path prefix ("/files" or "/").
    void serve_folder(std::string prefix, std::filesystem::path root);

    // The request log, in arrival order.
    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_for(std::string_view path) const;
    std::size_t request_count(std::string_view path) const;
    // Bytes of answer bodies for that path that the connections took (not necessarily read yet).
    std::uint64_t body_bytes_sent(std::string_view path) const;
    void clear_log();  // also resets the in-flight peak and the body byte counts
    // Requests being answered now, and the most at one time since start (or clear_log).
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;
    std::size_t connections_accepted() const;
    // Called on the connection's thread for every request, after it was logged.
    void on_request(std::function<void(const LoggedRequest&)> observer);
    // Lets every held answer go, now and from then on.
    void release();

    // Closes the listener and every connection and waits for their threads; idempotent.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The most that a loopback connection's kernel buffers can hold between a server's writes and the
// client's reads: the largest receive and send buffers that TCP grows a connection's buffers to
// on this machine (the last figures of /proc/sys/net/ipv4/tcp_rmem and tcp_wmem).
std::uint64_t tcp_buffer_allowance();

// A loopback port held without listening: every connection to it is refused, and no other
// process can take it while the object lives. A LoopbackServer may still be started on it (both
// allow the address to be reused), so a test can bring a refusing site back on the same origin.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string origin(std::string_view scheme = "http") const;  // "{scheme}://127.0.0.1:{port}"

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The PEM file of the test CA that signs every https loopback server's certificate (for
// 127.0.0.1 and localhost). Made once per process in a temporary folder removed at exit.
const std::filesystem::path& test_ca_file();

// A temporary folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Changes the test build's endpoints for one test and restores the previous values when it
// goes out of scope.
class ScopedEndpoints {
public:
    ScopedEndpoints();
    ~ScopedEndpoints();
    ScopedEndpoints(const ScopedEndpoints&) = delete;
    ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

    EndpointValues& values();

    // The CDN at `cdn`'s origin and each official service under a path of its own on `official`
    // ("/mojang-meta", "/piston-meta", "/piston-data", "/mojang-libs", "/assets", "/neoforge",
    // "/adoptium"); the site domain becomes "velkoran.test". When either server speaks TLS, the
    // test CA becomes the extra CA file.
    void point_at(const LoopbackServer& cdn, const LoopbackServer& official);

private:
    EndpointValues saved_;
};

}  // namespace vk::test
