#include "loopback_world.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace vk::test {

namespace {

using Clock = std::chrono::steady_clock;

// Case-insensitive ASCII comparison for header names and values; the casts to unsigned char keep
// tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Reason phrase for the status line and for status_only bodies; an unlisted status still gets a
// well-formed line with "Status".
std::string_view phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// Tries up to 100 names built from the tag, the process id and a random number; create_directory
// returns false when the name already exists, so a collision simply moves on to the next name.
std::filesystem::path make_temp_dir(std::string_view tag) {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = std::filesystem::temp_directory_path() /
                         ("vk-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (std::filesystem::create_directory(candidate, ec)) return candidate;
    }
    throw std::runtime_error("cannot create a temporary folder");
}

// ----- the test CA -----------------------------------------------------------------------------

struct Pki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
    // The folder holding ca_file, removed with everything in it when the static Pki is destroyed
    // at process exit.
    std::filesystem::path dir;
    std::filesystem::path ca_file;

    ~Pki() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

// Turns any failed OpenSSL step while building the CA into an exception naming that step.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// X509V3_EXT_conf_nid parses the textual value such as "critical,CA:TRUE"; X509_add_ext stores its
// own copy, so the parsed extension is freed here.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    X509* cert = X509_new();
    check(cert != nullptr, "certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velkoran Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the issuer so that authority_key_identifier can copy the CA's subject key
    // identifier; a self-signed certificate is its own issuer.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    if (ca) {
        add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert, &ctx, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert, &ctx, NID_ext_key_usage, "serverAuth");
        add_ext(cert, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_ext(cert, &ctx, NID_subject_key_identifier, "hash");
        add_ext(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

// BIO_get_mem_data points into the BIO, so the PEM text is copied out before the BIO is freed.
std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// Same as cert_pem for the private key, written unencrypted (no cipher, no password).
std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// Builds the CA and the server identity on the first call only; the static's initializer runs once
// even when threads race, so all servers share one chain. Keys and certificates are kept only as
// PEM text, and the CA is also written to ca.pem in its own temporary folder so clients can be
// pointed at it.
const Pki& pki() {
    static const Pki* made = [] {
        static Pki p;
        EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        check(ca_key && server_key, "key");
        std::random_device rd;
        // Serials are masked to 31 bits so they stay positive when stored from a long.
        X509* ca = make_cert(ca_key, "Velkoran Test CA", nullptr, ca_key, static_cast<long>(rd() & 0x7fffffff), true);
        X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, static_cast<long>(rd() & 0x7fffffff), false);
        p.ca_pem = cert_pem(ca);
        p.server_cert_pem = cert_pem(server);
        p.server_key_pem = key_pem(server_key);
        X509_free(ca);
        X509_free(server);
        EVP_PKEY_free(ca_key);
        EVP_PKEY_free(server_key);
        p.dir = make_temp_dir("test-ca");
        p.ca_file = p.dir / "ca.pem";
        std::ofstream(p.ca_file, std::ios::binary) << p.ca_pem;
        return &p;
    }();
    return *made;
}

// Each https server gets its own context loaded from the shared PEM text and refuses TLS below
// 1.2.
SSL_CTX* make_server_ctx() {
    const Pki& p = pki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    BIO* cb = BIO_new_mem_buf(p.server_cert_pem.data(), static_cast<int>(p.server_cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(p.server_key_pem.data(), static_cast<int>(p.server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    check(cert && key, "server identity");
    // The context takes its own references, so the parsed copies are freed right after.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

// ----- routes ----------------------------------------------------------------------------------

struct Route {
    std::string method;
    std::string path;  // exact, or a prefix when it ends in "/*"
    Handler handler;

    bool matches(const LoggedRequest& r) const {
        if (method != "*" && method != r.method) return false;
        if (path.size() >= 2 && path.ends_with("/*"))
            return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
        return r.path == path;
    }
};

// ----- one connection --------------------------------------------------------------------------

struct Conn {
    // Only borrows fd and ssl; the worker closes the socket and SslGuard frees the SSL.
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns what is available, up to n bytes; end of stream and errors both give -1, so callers
    // only test n <= 0. SSL_read takes an int, hence the 1 GiB cap.
    long read_some(char* buf, std::size_t n) {
        if (ssl) {
            int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
            return r > 0 ? r : -1;
        }
        for (;;) {
            ssize_t r = ::recv(fd, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r > 0 ? static_cast<long>(r) : -1;
        }
    }

    // Loops because send and SSL_write may take fewer bytes than offered; false on any failure.
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl) {
                int r = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
                if (r <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(r));
            } else {
                ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(r));
            }
        }
        return true;
    }
};

}  // namespace

// ----- Reply helpers ---------------------------------------------------------------------------

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    // Ignores case and returns the first match, so a repeated header yields its earliest value.
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Adds a Content-Type header and the body; the other helpers start here and then change status,
// body or fault.
Reply Reply::ok(std::string body, std::string content_type) {
    Reply r;
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    return r;
}

Reply Reply::json(std::string text, int status) {
    Reply r = ok(std::move(text), "application/json");
    r.status = status;
    return r;
}

// The body stays empty; answer streams the file and takes its size when answering.
Reply Reply::file(std::filesystem::path path, std::string content_type) {
    Reply r = ok("", std::move(content_type));
    r.body_file = std::move(path);
    return r;
}

// The body is the reason phrase and a newline, e.g. 404 gives "Not Found\n".
Reply Reply::status_only(int status) {
    Reply r = ok(std::string(phrase(status)) + "\n", "text/plain");
    r.status = status;
    return r;
}

Reply Reply::html_page() {
    return ok("<!DOCTYPE html>\n<html><head><title>Service unavailable</title></head>"
              "<body><h1>Please try again later</h1></body></html>\n",
              "text/html; charset=utf-8");
}

// Empty body with a Location header; answer adds Content-Length 0.
Reply Reply::redirect(std::string location, int status) {
    Reply r = ok("", "text/plain");
    r.status = status;
    r.headers.push_back({"Location", std::move(location)});
    return r;
}

// Only the fault counts: answer returns before writing anything, so the client sees the connection
// close with no status line.
Reply Reply::closed_before_answer() {
    Reply r;
    r.fault = Fault::close_before_answer;
    return r;
}

// after is how many body bytes go out before the close; the head still announces the full length,
// so the client gets a short body.
Reply Reply::closed_in_body(std::string body, std::size_t after) {
    Reply r = ok(std::move(body));
    r.fault = Fault::close_in_body;
    r.fault_after = after;
    return r;
}

// Overwrites any fault then carried; the whole reply waits delay before its head, and a stop cuts
// the wait and the answer.
Reply Reply::stalled(std::chrono::milliseconds delay, Reply then) {
    then.fault = Fault::stall;
    then.delay = delay;
    return then;
}

// Waits for release or stop before the head; after a stop nothing is written.
Reply Reply::held(Reply then) {
    then.fault = Fault::held;
    return then;
}

// Sends piece bytes at a time with a pause of every before each piece, the first included; a piece
// of 0 counts as 1.
Reply Reply::trickled(std::string body, std::size_t piece, std::chrono::milliseconds every) {
    Reply r = ok(std::move(body));
    r.fault = Fault::trickle;
    r.fault_after = piece;
    r.delay = every;
    return r;
}

// Repeats the piece without end after a head with Connection: close and no Content-Length; an
// empty piece sends nothing after the head.
Reply Reply::endless(std::string piece) {
    Reply r = ok(std::move(piece));
    r.fault = Fault::endless;
    return r;
}

// No Content-Length and a close after the body, so the client finds the end only at the close.
Reply Reply::unsized(std::string body) {
    Reply r = ok(std::move(body));
    r.fault = Fault::unsized;
    return r;
}

// Sends after bytes, pauses delay, then sends the rest under the full announced length.
Reply Reply::stalled_in_body(std::string body, std::size_t after, std::chrono::milliseconds delay) {
    Reply r = ok(std::move(body));
    r.fault = Fault::stall_in_body;
    r.fault_after = after;
    r.delay = delay;
    return r;
}

// ----- the server ------------------------------------------------------------------------------

struct LoopbackServer::Impl : std::enable_shared_from_this<LoopbackServer::Impl> {
    Scheme scheme = Scheme::http;
    std::uint16_t port = 0;
    int listen_fd = -1;
    // A pipe whose write end stop uses to wake the acceptor out of poll.
    int wake[2] = {-1, -1};
    SSL_CTX* ssl_ctx = nullptr;
    std::thread acceptor;

    // Guards every field below; stop_cv waits with it.
    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    // Stays set once release runs, so later held answers go out at once.
    bool released = false;
    // Searched newest first, so a later route for the same request shadows an earlier one.
    std::vector<Route> routes;
    std::vector<LoggedRequest> log;
    // Body bytes actually written, per request path and across all connections, until clear_log.
    std::map<std::string, std::uint64_t, std::less<>> body_bytes;  // by path
    std::function<void(const LoggedRequest&)> observer;
    // active counts requests from logging to the end of their answer; peak is its highest value
    // since start or clear_log.
    std::size_t active = 0;
    std::size_t peak = 0;
    std::size_t accepted = 0;
    // Sockets of live connections, which stop shuts down so that blocked reads and writes return.
    std::set<int> open_fds;
    struct Worker {
        std::thread thread;
        // Set by the worker as its last step, so the acceptor can join it without blocking.
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Worker> workers;

    ~Impl() {
        if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    }

    // Sleeps unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> hold(mutex);
        // wait_for with a predicate returns true only when stopping became true, hence the
        // negation.
        return !stop_cv.wait_for(hold, d, [&] { return stopping; });
    }

    // Waits until the test releases held answers; false when the server stopped first.
    bool wait_release() {
        std::unique_lock<std::mutex> hold(mutex);
        stop_cv.wait(hold, [&] { return stopping || released; });
        // Release and stop both end the wait, but a stop always wins: the held answer is then
        // dropped even after a release.
        return !stopping;
    }

    // Any event on the wake pipe means stop was called and ends the loop; a failed accept is
    // skipped.
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> hold(mutex);
            // Checked under the lock, so no worker is added once stop has set stopping.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Threads of connections that ended are reaped here, so a long-running server stays small.
            for (auto it = workers.begin(); it != workers.end();) {
                if (it->finished->load()) {
                    it->thread.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
            // Serials start at 1 and tie each logged request to its connection.
            const std::size_t serial = ++accepted;
            open_fds.insert(fd);
            auto finished = std::make_shared<std::atomic<bool>>(false);
            // The worker's own shared pointer keeps Impl alive while it runs.
            auto self = shared_from_this();
            workers.push_back({std::thread([self, fd, serial, finished] {
                                   // An exception, e.g. from a malformed length, ends only this
                                   // connection.
                                   try {
                                       self->serve_connection(fd, serial);
                                   } catch (...) {
                                   }
                                   {
                                       // The fd leaves open_fds before it closes, so stop never
                                       // shuts down a number the system has handed out again.
                                       std::lock_guard<std::mutex> h(self->mutex);
                                       self->open_fds.erase(fd);
                                   }
                                   ::close(fd);
                                   finished->store(true);
                               }),
                               finished});
        }
    }

    // Serves requests one after another on the connection until the peer closes, a request is
    // malformed, an answer closes, or the request says Connection: close. buffer keeps bytes read
    // past one request for the next.
    void serve_connection(int fd, std::size_t serial) {
        Conn c{fd, nullptr};
        struct SslGuard {
            SSL* ssl = nullptr;
            ~SslGuard() {
                if (ssl) SSL_free(ssl);
            }
        } guard;
        if (scheme == Scheme::https) {
            c.ssl = guard.ssl = SSL_new(ssl_ctx);
            SSL_set_fd(c.ssl, fd);
            // A failed handshake ends the connection; clearing the error queue keeps it out of
            // this thread's later OpenSSL calls.
            if (SSL_accept(c.ssl) <= 0) {
                ERR_clear_error();
                return;
            }
        }
        std::string buffer;
        char chunk[64 * 1024];
        for (;;) {
            // The request head.
            std::size_t head_end;
            while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
                // A head that passes 1 MiB without its blank line ends the connection.
                if (buffer.size() > (1u << 20)) return;
                long n = c.read_some(chunk, sizeof chunk);
                if (n <= 0) return;
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            LoggedRequest req;
            req.time = Clock::now();
            req.connection = serial;
            std::string_view head(buffer.data(), head_end);
            auto line_end = head.find("\r\n");
            std::string_view request_line = head.substr(0, line_end);
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.rfind(' ');
            // The method ends at the first space and the target at the last, so "GET /a?x=1
            // HTTP/1.1" gives method GET, target /a?x=1, path /a and query x=1; a line with one
            // space is refused and the version is not kept.
            if (sp1 == std::string_view::npos || sp2 == sp1) return;
            req.method = std::string(request_line.substr(0, sp1));
            req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
            auto q = req.target.find('?');
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
            // Lines without a colon are skipped; values lose surrounding spaces and tabs, and
            // repeated names are all kept in order.
            while (pos < head.size()) {
                auto e = head.find("\r\n", pos);
                if (e == std::string_view::npos) e = head.size();
                std::string_view line = head.substr(pos, e - pos);
                auto colon = line.find(':');
                if (colon != std::string_view::npos) {
                    std::string_view v = line.substr(colon + 1);
                    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
                    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
                    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
                }
                pos = e + 2;
            }
            // Drops the head and its blank line; what follows is the body or the next request.
            buffer.erase(0, head_end + 4);

            // The request body.
            if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue"))
                if (!c.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return;
            // Each chunk is a hex size line, the data and CRLF, and a zero-size chunk ends the
            // body: "5\r\nhello\r\n0\r\n\r\n" gives "hello". stoul stops at the first non-hex
            // character, so chunk extensions are ignored.
            if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
                for (;;) {
                    std::size_t e;
                    while ((e = buffer.find("\r\n")) == std::string::npos) {
                        long n = c.read_some(chunk, sizeof chunk);
                        if (n <= 0) return;
                        buffer.append(chunk, static_cast<std::size_t>(n));
                    }
                    std::size_t size = std::stoul(buffer.substr(0, e), nullptr, 16);
                    buffer.erase(0, e + 2);
                    while (buffer.size() < size + 2) {
                        long n = c.read_some(chunk, sizeof chunk);
                        if (n <= 0) return;
                        buffer.append(chunk, static_cast<std::size_t>(n));
                    }
                    req.body.append(buffer, 0, size);
                    buffer.erase(0, size + 2);
                    if (size == 0) break;
                }
            } else if (auto cl = req.header("Content-Length")) {
                // Waits for exactly length bytes and leaves any extra for the next request;
                // without this header or chunking the body is empty.
                std::size_t length = std::stoul(*cl);
                while (buffer.size() < length) {
                    long n = c.read_some(chunk, sizeof chunk);
                    if (n <= 0) return;
                    buffer.append(chunk, static_cast<std::size_t>(n));
                }
                req.body = buffer.substr(0, length);
                buffer.erase(0, length);
            }

            // The request is logged and counted before its handler runs, so a test sees it even
            // while its answer is held.
            Handler handler;
            std::function<void(const LoggedRequest&)> watch;
            {
                std::lock_guard<std::mutex> hold(mutex);
                log.push_back(req);
                ++active;
                peak = std::max(peak, active);
                // Handler and observer are copied under the lock and called outside it, so a slow
                // or held handler blocks neither other connections nor new routes.
                for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                    if (it->matches(req)) {
                        handler = it->handler;
                        break;
                    }
                watch = observer;
            }
            // Decrements active however the answer ends, by return or exception.
            struct Active {
                Impl* impl;
                ~Active() {
                    std::lock_guard<std::mutex> hold(impl->mutex);
                    --impl->active;
                }
            } active_guard{this};
            // Runs on this connection's thread, so concurrent requests can call the observer at
            // the same time.
            if (watch) watch(req);
            Reply reply = handler ? handler(req) : Reply::status_only(404);
            if (!answer(c, req, reply)) return;
            if (auto conn = req.header("Connection"); conn && iequals(*conn, "close")) return;
        }
    }

    // Writes the reply; false when the connection is to be closed.
    bool answer(Conn& c, const LoggedRequest& req, const Reply& reply) {
        // Faults that act before the head: close with nothing written, a timed stall, or a hold
        // until release; a stop during either wait closes the connection unanswered.
        if (reply.fault == Fault::close_before_answer) return false;
        if (reply.fault == Fault::stall && !pause(reply.delay)) return false;
        if (reply.fault == Fault::held && !wait_release()) return false;

        // The body comes from the reply or, piece by piece, from its file.
        std::ifstream file;
        std::uint64_t length = reply.body.size();
        // The size is read now and the file streamed piece by piece; a missing or unreadable file
        // is answered as 404 instead.
        if (reply.body_file) {
            std::error_code ec;
            length = std::filesystem::file_size(*reply.body_file, ec);
            file.open(*reply.body_file, std::ios::binary);
            if (ec || !file) return answer(c, req, Reply::status_only(404));
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(phrase(reply.status)) + "\r\n";
        // A Content-Length the reply carries is kept and none added; endless and unsized replies
        // get Connection: close instead, so the client reads to the end of the stream.
        bool has_length = false;
        for (const auto& [k, v] : reply.headers) {
            if (iequals(k, "Content-Length")) has_length = true;
            head += k + ": " + v + "\r\n";
        }
        if (reply.fault == Fault::endless || reply.fault == Fault::unsized) {
            head += "Connection: close\r\n";
        } else if (!has_length) {
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        }
        head += "\r\n";
        if (!c.write_all(head)) return false;
        // HEAD gets only the head, with the length the body would have.
        if (req.method == "HEAD") return true;
        auto count = [&](std::uint64_t n) {
            std::lock_guard<std::mutex> hold(mutex);
            body_bytes[req.path] += n;
        };
        if (reply.fault == Fault::endless) {
            // Ends on a failed write or a stop, then closes the connection; the stop check after
            // each piece ends the loop even while writes still succeed.
            while (!reply.body.empty() && c.write_all(reply.body)) {
                count(reply.body.size());
                std::lock_guard<std::mutex> hold(mutex);
                if (stopping) break;
            }
            return false;
        }

        // For close_in_body and stall_in_body, pieces are cut so that one ends exactly at
        // fault_after: with fault_after 100000, pieces of 65536 and 34464 go out, then the fault.
        // At or past the length it never fires, though close_in_body still closes afterwards.
        const bool faulty = reply.fault == Fault::close_in_body || reply.fault == Fault::stall_in_body;
        std::uint64_t sent = 0;
        std::string piece;
        bool fault_done = false;
        while (sent < length) {
            if (reply.fault == Fault::trickle && !pause(reply.delay)) return false;
            if (faulty && !fault_done && sent == reply.fault_after) {
                fault_done = true;
                // SSL_shutdown sends the TLS close notify before the socket closes.
                if (reply.fault == Fault::close_in_body) {
                    if (c.ssl) SSL_shutdown(c.ssl);
                    return false;
                }
                if (!pause(reply.delay)) return false;
            }
            std::uint64_t n = std::min<std::uint64_t>(64 * 1024, length - sent);
            if (faulty && sent < reply.fault_after) n = std::min<std::uint64_t>(n, reply.fault_after - sent);
            // Trickle pieces are fault_after bytes, at least one.
            if (reply.fault == Fault::trickle) n = std::min<std::uint64_t>(n, std::max<std::size_t>(reply.fault_after, 1));
            if (reply.body_file) {
                piece.resize(n);
                // A short read from the file ends the connection mid-body.
                if (!file.read(piece.data(), static_cast<std::streamsize>(n))) return false;
            } else {
                piece.assign(reply.body, sent, n);
            }
            if (!c.write_all(piece)) return false;
            count(n);
            sent += n;
        }
        if (reply.fault == Fault::close_in_body || reply.fault == Fault::unsized) return false;
        return true;
    }

    // Works once; later calls return at once. It shuts down open sockets under the lock so blocked
    // workers return, wakes pauses and holds, and writes to the pipe to end the acceptor. After
    // the acceptor is joined, open sockets are shut down again, and the workers are joined outside
    // the lock because each takes it on exit. Sockets and the pipe close only after every thread
    // is gone.
    void stop() {
        std::vector<Worker> to_join;
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (stopping) return;
            stopping = true;
            for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        stop_cv.notify_all();
        if (wake[1] >= 0) {
            char b = 1;
            [[maybe_unused]] auto n = ::write(wake[1], &b, 1);
        }
        if (acceptor.joinable()) acceptor.join();
        {
            std::lock_guard<std::mutex> hold(mutex);
            to_join.swap(workers);
            for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : to_join) w.thread.join();
        if (listen_fd >= 0) ::close(listen_fd);
        if (wake[0] >= 0) ::close(wake[0]);
        if (wake[1] >= 0) ::close(wake[1]);
        listen_fd = wake[0] = wake[1] = -1;
    }
};

LoopbackServer::LoopbackServer(Scheme scheme, std::uint16_t port) : impl_(std::make_shared<Impl>()) {
    // Writes to a peer that went away must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    impl_->scheme = scheme;
    if (scheme == Scheme::https) impl_->ssl_ctx = make_server_ctx();
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl_->listen_fd < 0) throw std::runtime_error("loopback server: socket");
    int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 256) != 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: pipe");
    auto impl = impl_;
    impl_->acceptor = std::thread([impl] { impl->accept_loop(); });
}

// Stops first, so every thread is joined before the members go.
LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::stop() { impl_->stop(); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }
bool LoopbackServer::tls() const { return impl_->scheme == Scheme::https; }

std::string LoopbackServer::origin() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string LoopbackServer::url(std::string_view target) const { return origin() + std::string(target); }

// Every request gets a copy of the same reply.
void LoopbackServer::route(std::string method, std::string path, Reply reply) {
    route(std::move(method), std::move(path), Handler([reply](const LoggedRequest&) { return reply; }));
}

void LoopbackServer::route(std::string method, std::string path, Handler handler) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

// The nth request gets the nth reply and later ones the last: three replies over five requests
// give 1, 2, 3, 3, 3. An empty list answers 404. The counter is atomic since connections run on
// their own threads.
void LoopbackServer::route_sequence(std::string method, std::string path, std::vector<Reply> replies) {
    if (replies.empty()) replies.push_back(Reply::status_only(404));
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    route(std::move(method), std::move(path), Handler([shared, counter](const LoggedRequest&) {
              std::size_t i = counter->fetch_add(1);
              return (*shared)[std::min(i, shared->size() - 1)];
          }));
}

// times copies of failure, then success for every later request.
void LoopbackServer::fail_then_succeed(std::string method, std::string path, std::size_t times, Reply failure,
                                       Reply success) {
    std::vector<Reply> replies(times, failure);
    replies.push_back(std::move(success));
    route_sequence(std::move(method), std::move(path), std::move(replies));
}

// Trailing slashes are dropped, so "/files/" acts like "/files" and GET /files/a/b.bin reads
// root/a/b.bin. Only GET and HEAD pass (else 405), any ".." part gets 403, and anything but a
// regular file gets 404.
void LoopbackServer::serve_folder(std::string prefix, std::filesystem::path root) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    const std::string pattern = prefix == "/" ? "/*" : prefix + "/*";
    const std::string strip = prefix == "/" ? "/" : prefix + "/";
    Handler handler = [root, strip](const LoggedRequest& r) {
        if (r.method != "GET" && r.method != "HEAD") return Reply::status_only(405);
        std::filesystem::path rel(r.path.substr(strip.size()));
        for (const auto& part : rel)
            if (part == "..") return Reply::status_only(403);
        auto file = root / rel;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) return Reply::status_only(404);
        return Reply::file(file);
    };
    route("*", pattern, std::move(handler));
}

std::vector<LoggedRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->log;
}

// Exact path match, query not included.
std::vector<LoggedRequest> LoopbackServer::requests_for(std::string_view path) const {
    std::vector<LoggedRequest> out;
    std::lock_guard<std::mutex> hold(impl_->mutex);
    for (const auto& r : impl_->log)
        if (r.path == path) out.push_back(r);
    return out;
}

std::size_t LoopbackServer::request_count(std::string_view path) const { return requests_for(path).size(); }

// 0 for a path nothing was sent to.
std::uint64_t LoopbackServer::body_bytes_sent(std::string_view path) const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    const auto it = impl_->body_bytes.find(path);
    return it == impl_->body_bytes.end() ? 0 : it->second;
}

void LoopbackServer::clear_log() {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->log.clear();
    impl_->body_bytes.clear();
    // peak restarts from the requests still in flight, so max_in_flight then covers only what
    // follows.
    impl_->peak = impl_->active;
}

std::size_t LoopbackServer::in_flight() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->active;
}

std::size_t LoopbackServer::max_in_flight() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->peak;
}

std::size_t LoopbackServer::connections_accepted() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->accepted;
}

void LoopbackServer::on_request(std::function<void(const LoggedRequest&)> observer) {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->observer = std::move(observer);
}

// Wakes every held answer; holds that start later pass at once.
void LoopbackServer::release() {
    {
        std::lock_guard<std::mutex> hold(impl_->mutex);
        impl_->released = true;
    }
    impl_->stop_cv.notify_all();
}

// Sum of the largest receive and send buffers a TCP connection may grow to, from the kernel's
// tcp_rmem and tcp_wmem.
std::uint64_t tcp_buffer_allowance() {
    // The third figure of each file is the most a connection's buffer grows to on its own.
    auto largest = [](const char* file) -> std::uint64_t {
        std::ifstream in(file);
        std::uint64_t low = 0, usual = 0, high = 0;
        if (in >> low >> usual >> high) return high;
        return 64ull << 20;  // not readable here: more than any kernel's default
    };
    return largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem");
}

// Binds a loopback port without listening, so the port stays taken while connections to it are
// refused.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("refusing port: socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("refusing port: ") + std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::origin(std::string_view scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

// The first call creates the CA.
const std::filesystem::path& test_ca_file() { return pki().ca_file; }

// ----- temporary folders and endpoints --------------------------------------------------------

TempDir::TempDir() : path_(make_temp_dir("test")) {}

// Removes the folder and its contents, ignoring errors.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Saves every endpoint value at construction and restores it at destruction, so point_at and
// changes made through values() last for one scope only.
ScopedEndpoints::ScopedEndpoints() : saved_(endpoint_values()) {}
ScopedEndpoints::~ScopedEndpoints() { endpoint_values() = saved_; }
EndpointValues& ScopedEndpoints::values() { return endpoint_values(); }

// Each official service gets its own path prefix on the one official server, and the CDN gets the
// other server's origin. The extra CA is set only when either of them uses TLS.
void ScopedEndpoints::point_at(const LoopbackServer& cdn, const LoopbackServer& official) {
    EndpointValues& v = endpoint_values();
    v.site_domain = "velkoran.test";
    v.cdn_base_url = cdn.origin();
    v.mojang_meta_origin = official.url("/mojang-meta");
    v.piston_meta_origin = official.url("/piston-meta");
    v.piston_data_origin = official.url("/piston-data");
    v.mojang_libs_origin = official.url("/mojang-libs");
    v.asset_objects_origin = official.url("/assets");
    v.neoforge_maven_origin = official.url("/neoforge");
    v.adoptium_api_origin = official.url("/adoptium");
    if (cdn.tls() || official.tls()) v.extra_ca_file = test_ca_file().string();
}

}  // namespace vk::test
