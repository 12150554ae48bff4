#pragma once
// The launcher's HTTP layer: blocking clients with fixed time-outs (HTTP/1.1, TLS 1.2+ with the
// system's certificates plus the build's extra CA file, proxies from the environment, only http
// and https, redirects included), the rewrite of official download URLs to the CDN's download
// proxy, and the verified downloads the installation steps share.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vk::http {

// The launcher's user agent, sent on `fetch_json`, on every file download and on the client
// installation's own requests.
inline constexpr std::string_view kUserAgent = "VelkoranLauncher/1.0";

// The longest answer body kept in memory (64 MiB): JSON documents, the site's skin picture, the
// update description. Far above any of them; only a body without end reaches it.
inline constexpr std::uint64_t MEMORY_BODY_LIMIT = 67'108'864;

struct ClientOptions {
    // Bounds a whole request: connecting, sending and reading the answer; zero for no bound.
    std::chrono::milliseconds request_timeout{30'000};
    // Bounds establishing the connection; nullopt leaves only the request limit.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A transfer whose rate stays below `low_speed_bytes` per second for `low_speed_window` is
    // ended; zero bytes for none.
    std::uint32_t low_speed_bytes = 0;
    std::chrono::seconds low_speed_window{0};
    // Kept-alive connections unused this long are closed rather than reused.
    std::chrono::seconds idle_timeout{90};
    // Idle transfer handles (each with its live connections) that this client's requests leave
    // for later requests of any client.
    std::size_t max_idle = 32;
    // Redirects may lead only to https addresses (otherwise to http and https).
    bool https_redirects_only = false;
    // A body kept in memory (not streamed to a reader) that would pass this many bytes ends the
    // transfer, and `Response::body_error` says so. The bodies of redirects, which are dropped,
    // may not pass it either: the request then fails as a redirect that cannot be followed.
    std::uint64_t memory_body_limit = MEMORY_BODY_LIMIT;
};

// The time-outs of every client the launcher builds, one per use.
namespace clients {
ClientOptions fetch_json();          // 30 s, connect 15 s
// Every file download (the pools, single files, background pictures and videos, the overrides
// archive, the update): connect 15 s, no total, ended only when the rate stays below 10 KiB/s for
// 30 s; 32 idle, 90 s idle.
ClientOptions file_download();
ClientOptions client_install();      // 30 s, connect 15 s
ClientOptions size_probe();          // 15 s
ClientOptions overrides();           // file_download()
ClientOptions backgrounds();         // 12 s
ClientOptions site_api();            // 15 s, connect 10 s
ClientOptions skin_fetch();          // 6 s
ClientOptions skin_upload();         // 10 s
ClientOptions update_description();  // 10 s
ClientOptions update_download();     // file_download(), redirects only to https
}  // namespace clients

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";  // "GET", "HEAD", "POST", ...
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;  // sent as is, with its length (POST bodies carry "Expect:" empty)
};

struct Response {
    int status = 0;
    std::vector<Header> headers;  // the final answer's, in arrival order
    std::string body;             // empty when the body was streamed to a reader
    // The client's text when the answer's head arrived but its body could not be read whole, or
    // `body_too_large_text` when a body kept in memory ran (or was announced) past the limit.
    std::optional<std::string> body_error;
    // True when a streamed body's reader or head check stopped the transfer.
    bool stopped = false;

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name (ASCII case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The length its "Content-Length" header announces (`parse_content_length`), or nullopt.
    std::optional<std::uint64_t> content_length() const;
};

// Receives a body piece by piece instead of keeping it. `on_head` sees the final answer's status
// and headers (body empty) before any piece; answering false there, or from `on_body`, ends the
// transfer and marks the response `stopped`. A raised `cancel` ends it within about a second.
struct BodyStream {
    std::function<bool(const Response& head)> on_head;
    std::function<bool(std::string_view piece)> on_body;
    const std::atomic<bool>* cancel = nullptr;
};

// The classes of an HTTP client failure; `http_error_text` gives their text.
enum class FailureKind { builder, request, body, decode, redirect, upgrade };

// "response body larger than {limit} bytes": the body error of an answer kept in memory that
// ran past the client's limit.
std::string body_too_large_text(std::uint64_t limit);

// The value of a "Content-Length" header: visible ASCII (or tabs) that reads as an unsigned 64-bit
// decimal number, one leading "+" allowed; nullopt otherwise.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// The client's one-line description of a failure: its class ("builder error", "error sending
// request", ...), then " for url ({})" when it concerns a URL.
std::string http_error_text(FailureKind kind, std::string_view url = {});

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(int status);

// A blocking client, safe to use from many threads at once. Every client of the process shares
// one transport: the trusted certificates (the system's and the build's extra CA file, parsed
// once), TLS sessions and DNS answers, and the idle transfer handles with their live
// connections, so one step reuses the connections an earlier step left open.
class Client {
public:
    // Fails with the client's "builder error" text when the client cannot be set up (libcurl not
    // usable, the extra CA file unreadable).
    static Result<Client> build(const ClientOptions& options);

    // Sends the request and reads the final answer. Fails with the client's text when no answer
    // arrived (connection, TLS, time-out, refused redirect, non-http URL); a failure after the
    // answer's head is reported in `Response::body_error` instead.
    Result<Response> send(const Request& request) const;
    Result<Response> send(const Request& request, const BodyStream& stream) const;
    // send(request) that also tells, on a failure, whether the request never left: no
    // connection (or no TLS session) could be set up, so sending it again cannot make the
    // server act on it twice. `never_sent` is false after a success.
    Result<Response> send(const Request& request, bool& never_sent) const;

    Result<Response> get(std::string_view url, std::vector<Header> headers = {}) const;
    Result<Response> head(std::string_view url, std::vector<Header> headers = {}) const;
    Result<Response> post(std::string_view url, std::string body, std::vector<Header> headers = {}) const;

    const ClientOptions& options() const;

    // How many times this process has parsed the trusted certificates (once per extra CA file).
    static std::size_t certificate_loads();

    struct Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    Result<Response> perform(const Request& request, const BodyStream& stream, bool* never_sent) const;
    std::shared_ptr<Impl> impl_;
};

// The address a request goes to, read as a browser reads one: blanks and controls around it
// go, the scheme and host take their lower-case (and an international host its ASCII) form, and
// what must be escaped is. An address that does not parse is kept as written, for the client to
// refuse or escape.
std::string request_address(std::string_view url);

}  // namespace vk::http

namespace vk {

// Official download URLs rewritten to the CDN's download proxy; every other URL unchanged.
std::string proxy_url(std::string_view url);

// GET of a JSON document with the user agent: through the proxy first, then the URL itself.
Result<json::Value> fetch_json(std::string_view url);

// GET of a file's bytes with the user agent. Refuses a status outside 2xx ("HTTP {}"), a body
// past the client's memory limit, an HTML page served in place of the file, and a body whose
// digest differs from `digest` (64 hex characters: SHA-256, else SHA-1; compared exactly,
// lower-case).
Result<std::string> download_bytes(const http::Client& client, std::string_view url,
                                   const std::optional<std::string>& digest);

// The longest file taken when nothing declares its size (1 GiB): the Java runtime archive, the
// NeoForge installer and bundle, a mod the manifest gives no size. Far above any of them; only a
// body without end reaches it.
inline constexpr std::uint64_t FILE_DOWNLOAD_LIMIT = 1'073'741'824;

// How long a downloaded file may be. Only a size that a manifest, a version JSON or an asset
// index declares is `exact`; a figure that only estimates the file bounds nothing.
struct SizeBound {
    std::uint64_t bytes = FILE_DOWNLOAD_LIMIT;
    bool exact = false;  // the file's declared size: a body that ends short of it fails too

    static SizeBound declared(std::uint64_t size) { return {size, true}; }
    static SizeBound at_most(std::uint64_t limit) { return {limit, false}; }
    // The text of a body that ran past the bound: "size mismatch: expected {bytes} bytes, got
    // more" for a declared size, "file larger than {bytes} bytes" for a limit.
    std::string past_text() const;
};

// Downloads url (through the proxy first, then the URL itself) into dest. The body streams into
// a temporary file of its own beside dest, named "<dest name>.<unique>.part", while it is hashed
// and checked; it replaces dest only once every check passed and is removed on any failure.
// Temporary files that an interrupted launcher left in dest's folder are removed first (once per
// folder and process). Answers the number of bytes written. A raised `cancel` abandons the
// download. A body that runs past `bound` (by its "Content-Length" or as its bytes arrive) is
// ended at once and fails with `bound.past_text()`, unless its first bytes show an HTML page,
// which fails as one; with an exact bound, a body that ends short of it fails with "size
// mismatch: expected {bytes} bytes, got {n}".
Result<std::uint64_t> download_to_file(const http::Client& client, std::string_view url,
                                       const std::filesystem::path& dest,
                                       const std::optional<std::string>& digest,
                                       const std::atomic<bool>* cancel = nullptr, SizeBound bound = {});

// A GET (no headers of ours) whose body streams into a new file at `path` while its SHA-256 is
// taken, so that it is never held in memory. The file is created with `mode` when the answer's
// head arrives (only for a 2xx answer when `success_only`), never over an existing file or
// through a link; a body past `limit` bytes ends the transfer, and one announced past it by its
// "Content-Length" ends it before the file is made. The file stays where it is
// whatever the outcome; the caller removes it. Fails with the client's text when no answer
// arrived.
struct StreamedFile {
    http::Response answer;                  // status, headers, body_error, stopped; body empty
    bool made = false;                      // the file was created
    bool too_large = false;                 // the body ran (or was announced) past `limit`
    std::optional<std::string> file_error;  // the file could not be created, written or flushed
    std::string sha256;                     // of the body as written
};
Result<StreamedFile> stream_to_new_file(const http::Client& client, const std::string& url,
                                        const std::filesystem::path& path, mode_t mode, std::uint64_t limit,
                                        bool success_only);

// `download_to_file` with a client of the file-download limits, no digest and the bound of a file
// whose size nothing declares.
Result<std::uint64_t> download_one_file(std::string_view url, const std::filesystem::path& dest);

}  // namespace vk
