#include "services/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <charconv>
#include <array>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_set>

#include "common/endpoints.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/unicode.h"
#include "common/url.h"

namespace vk::http {

namespace {

using namespace std::chrono_literals;

ClientOptions make_options(std::chrono::milliseconds request, std::optional<std::chrono::milliseconds> connect) {
    ClientOptions o;
    o.request_timeout = request;
    o.connect_timeout = connect;
    return o;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::atomic<std::size_t> g_certificate_loads{0};

// The trusted certificates as one store, begun with the build's extra CA file. Nullptr when that
// file cannot be read or holds no certificate.
X509_STORE* make_certificate_store(const std::string& extra_ca_file) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    // What libcurl sets on the stores it builds itself.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (!extra_ca_file.empty()) {
        std::ifstream in(extra_ca_file, std::ios::binary);
        std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t added = 0;
        if (in && !in.bad()) {
            if (BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))) {
                while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
                    X509_STORE_add_cert(store, cert);
                    X509_free(cert);
                    ++added;
                }
                BIO_free(bio);
            }
        }
        ERR_clear_error();
        if (added == 0) {
            X509_STORE_free(store);
            return nullptr;
        }
    }
    return store;
}

// Adds the system's certificates, from where this libcurl would look for them. Parsing the
// bundle costs milliseconds of CPU and takes OpenSSL's locks, so it happens once per process,
// before the first TLS connection, and not at all for a process that never makes one.
void add_system_certificates(X509_STORE* store) {
    bool found = false;
    if (CURL* probe = curl_easy_init()) {
        char* file = nullptr;
        char* path = nullptr;
        curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(probe, CURLINFO_CAPATH, &path);
        if (file && *file && X509_STORE_load_file(store, file) == 1) found = true;
        // The folder is looked up lazily, only for an issuer the file did not have.
        if (path && *path && X509_STORE_load_path(store, path) == 1) found = true;
        curl_easy_cleanup(probe);
    }
    if (!found) X509_STORE_set_default_paths(store);
    // OpenSSL fills a certificate's cached extension data on first use, under a lock; filled
    // here, before any connection holds the store, the certificates are only read from then on.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    ERR_clear_error();
    g_certificate_loads.fetch_add(1);
}

// What every transfer of the process shares. TLS sessions and DNS answers live in a libcurl
// share guarded by real locks, since transfers run on many threads. Connections are not put in
// the share (libcurl does not support a shared connection cache across concurrent threads);
// they stay with their transfer handle, and the idle handles are kept here for the next request
// of any client, each used by one thread at a time.
struct Transport {
    using Clock = std::chrono::steady_clock;
    struct Idle {
        CURL* handle;
        Clock::time_point until;  // its connections are past their idle limit after this
    };

    std::string extra_ca_file;
    X509_STORE* store = nullptr;  // complete once `system_loaded` has run
    std::once_flag system_loaded;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<Idle> idle;

    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    ~Transport() {
        for (const Idle& i : idle) curl_easy_cleanup(i.handle);
        if (share) curl_share_cleanup(share);
        if (store) X509_STORE_free(store);
    }

    CURL* take() {
        std::vector<CURL*> stale;
        CURL* h = nullptr;
        {
            std::lock_guard<std::mutex> hold(idle_mutex);
            drop_stale(stale);
            if (!idle.empty()) {
                h = idle.back().handle;  // the most recently used: its connections are the warmest
                idle.pop_back();
            }
        }
        for (CURL* s : stale) curl_easy_cleanup(s);
        return h ? h : curl_easy_init();
    }

    void give_back(CURL* h, const ClientOptions& options) {
        std::vector<CURL*> stale;
        {
            std::lock_guard<std::mutex> hold(idle_mutex);
            drop_stale(stale);
            if (idle.size() < std::max<std::size_t>(options.max_idle, 1)) {
                idle.push_back({h, Clock::now() + options.idle_timeout});
                h = nullptr;
            }
        }
        for (CURL* s : stale) curl_easy_cleanup(s);
        if (h) curl_easy_cleanup(h);
    }

private:
    // Handles whose connections all outlived their idle limit are closed rather than kept.
    void drop_stale(std::vector<CURL*>& out) {
        const auto now = Clock::now();
        auto keep = std::remove_if(idle.begin(), idle.end(), [&](const Idle& i) {
            if (i.until >= now) return false;
            out.push_back(i.handle);
            return true;
        });
        idle.erase(keep, idle.end());
    }
};

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* t = static_cast<Transport*>(user);
    if (data >= 0 && static_cast<std::size_t>(data) < t->locks.size()) t->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_shared(CURL*, curl_lock_data data, void* user) {
    auto* t = static_cast<Transport*>(user);
    if (data >= 0 && static_cast<std::size_t>(data) < t->locks.size()) t->locks[static_cast<std::size_t>(data)].unlock();
}

std::shared_ptr<Transport> make_transport(const std::string& extra_ca_file) {
    auto t = std::make_shared<Transport>();
    t->extra_ca_file = extra_ca_file;
    t->store = make_certificate_store(extra_ca_file);
    if (!t->store) return nullptr;
    t->share = curl_share_init();
    if (!t->share) return nullptr;
    if (curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, &lock_shared) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, &unlock_shared) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_USERDATA, t.get()) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
        return nullptr;
    return t;
}

// The process's transport. It is made on first use and again only when the extra CA file
// changes (which happens in tests); clients built before keep the one they were built with.
std::shared_ptr<Transport> current_transport() {
    static std::mutex mutex;
    // Never destroyed: detached workers may still use it while the process exits.
    static auto* current = new std::shared_ptr<Transport>();
    const std::string extra = vk::endpoints::extra_ca_file();
    std::lock_guard<std::mutex> hold(mutex);
    if (!*current || (*current)->extra_ca_file != extra) {
        auto made = make_transport(extra);
        if (!made) return nullptr;
        *current = std::move(made);
    }
    return *current;
}

// Every TLS context of a transfer verifies against the transport's one store.
CURLcode use_shared_certificates(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transport*>(user);
    // Other threads wait here for the first load; the store is not changed after it.
    std::call_once(t->system_loaded, [t] { add_system_certificates(t->store); });
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), t->store);
    return CURLE_OK;
}

// Bytes a URL parser would percent-encode before sending (blanks, controls, non-ASCII and the
// few characters never allowed raw); curl refuses them otherwise.
std::string encode_url(std::string_view url) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer's view of the answer as curl hands it over: header blocks of redirects and of
// informational answers come before the final one.
struct Transfer {
    const BodyStream* stream = nullptr;
    // The longest body kept in memory, and whether this answer has a body at all (not for HEAD).
    std::uint64_t memory_limit = MEMORY_BODY_LIMIT;
    bool expects_body = true;
    bool too_large = false;
    // A redirect's body is read only to be dropped; one longer than the memory limit ends the
    // transfer instead of being read to its end.
    bool hop_too_large = false;
    Response response;
    int block_status = 0;
    std::vector<Header> block_headers;
    bool block_has_location = false;
    bool head_done = false;
    bool redirect_seen = false;
    bool stopped = false;

    bool keeps_body() const { return !stream || !stream->on_body; }

    bool finish_head() {
        head_done = true;
        response.status = block_status;
        response.headers = std::move(block_headers);
        block_headers.clear();
        // A body announced longer than memory may hold is not waited for.
        if (keeps_body() && expects_body) {
            const auto length = response.content_length();
            if (length && *length > memory_limit) {
                too_large = true;
                return false;
            }
        }
        if (stream && stream->on_head && !stream->on_head(response)) {
            stopped = true;
            return false;
        }
        return true;
    }

    // Keeps a piece of the body in memory; false once the body would pass the limit.
    bool keep(std::string_view piece) {
        if (piece.size() > memory_limit - std::min<std::uint64_t>(memory_limit, response.body.size())) {
            too_large = true;
            return false;
        }
        response.body.append(piece);
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (t->head_done) return n;  // trailers
        if (line.empty()) {
            if (t->block_status >= 100 && t->block_status <= 199) {
                t->block_headers.clear();
                return n;
            }
            if (is_redirect_status(t->block_status) && t->block_has_location) {
                t->redirect_seen = true;
                t->block_headers.clear();
                return n;
            }
            return t->finish_head() ? n : 0;
        }
        if (unicode::ascii_lower(line).starts_with("http/")) {
            t->block_headers.clear();
            t->block_has_location = false;
            t->block_status = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                int code = 0;
                for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                    code = code * 10 + (line[i] - '0');
                t->block_status = code;
            }
            return n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (unicode::ascii_lower(name) == "location") t->block_has_location = true;
        t->block_headers.push_back({std::string(name), std::string(value)});
        return n;
    } catch (...) {
        return 0;
    }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t->head_done && !t->finish_head()) return 0;
        if (t->stream && t->stream->cancel && t->stream->cancel->load()) return 0;
        if (t->stream && t->stream->on_body) {
            if (!t->stream->on_body(std::string_view(data, n))) {
                t->stopped = true;
                return 0;
            }
        } else if (!t->keep(std::string_view(data, n))) {
            return 0;
        }
        return n;
    } catch (...) {
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Before the final answer's head, the bytes received are the bodies of redirects.
    if (!t->head_done && received > 0 && static_cast<std::uint64_t>(received) > t->memory_limit) {
        t->hop_too_large = true;
        return 1;
    }
    return (t->stream && t->stream->cancel && t->stream->cancel->load()) ? 1 : 0;
}

}  // namespace

namespace clients {
ClientOptions fetch_json() { return make_options(30s, 15s); }
ClientOptions file_download() {
    // A large file on a slow link may take many minutes; only a transfer that stalls is ended.
    ClientOptions o = make_options(0ms, 15s);
    o.low_speed_bytes = 10 * 1024;
    o.low_speed_window = 30s;
    o.max_idle = 32;
    o.idle_timeout = 90s;
    return o;
}
ClientOptions client_install() { return make_options(30s, 15s); }
ClientOptions size_probe() { return make_options(15s, std::nullopt); }
// The overrides archive and the update are files too: the same limits as every file download.
ClientOptions overrides() { return file_download(); }
ClientOptions backgrounds() { return make_options(12s, std::nullopt); }
ClientOptions site_api() { return make_options(15s, 10s); }
ClientOptions skin_fetch() { return make_options(6s, std::nullopt); }
ClientOptions skin_upload() { return make_options(10s, std::nullopt); }
ClientOptions update_description() { return make_options(10s, std::nullopt); }
ClientOptions update_download() {
    ClientOptions o = file_download();
    o.https_redirects_only = true;  // the address was checked to be https; a hop must not leave it
    return o;
}
}  // namespace clients

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (unicode::ascii_lower(h.name) == unicode::ascii_lower(name)) return h.value;
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto announced = header("content-length");
    return announced ? parse_content_length(*announced) : std::nullopt;
}

std::string http_error_text(FailureKind kind, std::string_view url) {
    std::string text;
    switch (kind) {
        case FailureKind::builder: text = "builder error"; break;
        case FailureKind::request: text = "error sending request"; break;
        case FailureKind::body: text = "request or response body error"; break;
        case FailureKind::decode: text = "error decoding response body"; break;
        case FailureKind::redirect: text = "error following redirect"; break;
        case FailureKind::upgrade: text = "error upgrading connection"; break;
    }
    if (!url.empty()) {
        text += " for url (";
        text += url;
        text += ")";
    }
    return text;
}

std::string body_too_large_text(std::uint64_t limit) {
    return "response body larger than " + std::to_string(limit) + " bytes";
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return std::nullopt;
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Digits only: an unsigned from_chars takes no sign and fails past the 64-bit range.
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_text(int status) {
    std::string_view phrase = reason_phrase(status);
    return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

struct Client::Impl {
    ClientOptions options;
    std::shared_ptr<Transport> transport;

    CURL* take() { return transport->take(); }
    void give_back(CURL* h) { transport->give_back(h, options); }
};

Result<Client> Client::build(const ClientOptions& options) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->transport = current_transport();
    if (!impl->transport) return Err(http_error_text(FailureKind::builder));
    // A first handle proves libcurl is usable; it waits for the first request.
    CURL* h = impl->take();
    if (!h) return Err(http_error_text(FailureKind::builder));
    impl->give_back(h);
    return Client(std::move(impl));
}

std::size_t Client::certificate_loads() { return g_certificate_loads.load(); }

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::send(const Request& request) const { return send(request, BodyStream{}); }

Result<Response> Client::send(const Request& request, const BodyStream& stream) const {
    return perform(request, stream, nullptr);
}

Result<Response> Client::send(const Request& request, bool& never_sent) const {
    never_sent = false;
    return perform(request, BodyStream{}, &never_sent);
}

std::string request_address(std::string_view url) {
    auto parsed = url::parse(url);
    return parsed ? std::move(parsed->href) : std::string(url);
}

Result<Response> Client::perform(const Request& request, const BodyStream& stream, bool* never_sent) const {
    const std::string url = request_address(request.url);
    if (const std::string lower = unicode::ascii_lower(url); !lower.starts_with("http://") && !lower.starts_with("https://"))
        return Err(http_error_text(FailureKind::builder, url));

    CURL* h = impl_->take();
    if (!h) return Err(http_error_text(FailureKind::builder, url));
    struct HandleBack {
        Impl* impl;
        CURL* h;
        curl_slist* headers = nullptr;
        ~HandleBack() {
            curl_slist_free_all(headers);
            impl->give_back(h);
        }
    } back{impl_.get(), h};

    const bool streaming = stream.on_head || stream.on_body || stream.cancel;
    Transfer t;
    t.stream = streaming ? &stream : nullptr;
    t.memory_limit = impl_->options.memory_body_limit;
    t.expects_body = request.method != "HEAD";

    const ClientOptions& o = impl_->options;
    const std::string target = encode_url(url);
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, impl_->options.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.request_timeout.count()));
    if (o.connect_timeout) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout->count()));
    if (o.low_speed_bytes > 0 && o.low_speed_window.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_bytes));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_window.count()));
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024L);
    // No file for libcurl to parse per connection: the transport's store is handed to each one.
    Transport* transport = impl_->transport.get();
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_shared_certificates);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, transport);
    curl_easy_setopt(h, CURLOPT_SHARE, transport->share);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        // No "100 Continue" round trip before the body.
        back.headers = curl_slist_append(back.headers, "Expect:");
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        back.headers = curl_slist_append(back.headers, "Expect:");
    }
    for (const auto& header : request.headers) {
        std::string line = header.name + (header.value.empty() ? ";" : ": " + header.value);
        back.headers = curl_slist_append(back.headers, line.c_str());
    }
    if (back.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, back.headers);

    const CURLcode rc = curl_easy_perform(h);

    if (t.too_large) {
        t.response.body.clear();
        t.response.body_error = body_too_large_text(o.memory_body_limit);
        return std::move(t.response);
    }
    if (rc == CURLE_OK) {
        if (!t.head_done) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            if (t.block_status == 0) t.block_status = static_cast<int>(code);
            t.finish_head();
        }
        t.response.stopped = t.stopped;
        return std::move(t.response);
    }
    if (t.stopped) {
        t.response.stopped = true;
        return std::move(t.response);
    }
    if (t.head_done) {
        t.response.body_error =
            http_error_text(rc == CURLE_BAD_CONTENT_ENCODING ? FailureKind::decode : FailureKind::body, url);
        return std::move(t.response);
    }
    if (t.hop_too_large || (t.redirect_seen && (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                                                rc == CURLE_URL_MALFORMAT)))
        return Err(http_error_text(FailureKind::redirect, url));
    // The scheme was checked above, so an unsupported protocol here is an answer that is not
    // HTTP at all (curl's "HTTP/0.9" refusal): the request failed, the client did not.
    if (rc == CURLE_URL_MALFORMAT) return Err(http_error_text(FailureKind::builder, url));
    if (never_sent) {
        // Nothing was handed to the server when the transfer never reached its sending phase
        // and not one byte of a request went out.
        curl_off_t pretransfer = 0;
        curl_off_t request_bytes = 0;
        long header_bytes = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &header_bytes);
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &request_bytes);
        *never_sent = pretransfer == 0 && header_bytes == 0 && request_bytes == 0;
    }
    return Err(http_error_text(FailureKind::request, url));
}

Result<Response> Client::get(std::string_view url, std::vector<Header> headers) const {
    return send(Request{"GET", std::string(url), std::move(headers), std::nullopt});
}

Result<Response> Client::head(std::string_view url, std::vector<Header> headers) const {
    return send(Request{"HEAD", std::string(url), std::move(headers), std::nullopt});
}

Result<Response> Client::post(std::string_view url, std::string body, std::vector<Header> headers) const {
    return send(Request{"POST", std::string(url), std::move(headers), std::move(body)});
}

}  // namespace vk::http

namespace vk {

namespace {

// The origin as a prefix that ends with a slash, so "https://host" never matches "https://hostx".
std::string origin_prefix(const std::string& origin) {
    if (origin.empty() || origin.back() == '/') return origin;
    return origin + "/";
}

std::string cdn_proxy(std::string_view service, std::string_view rest) {
    std::string base = vk::endpoints::cdn_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string out = base + "/proxy/";
    out += service;
    out += '/';
    out += rest;
    return out;
}

std::vector<http::Header> user_agent() { return {{"User-Agent", std::string(http::kUserAgent)}}; }

// What a downloaded body must pass: not an HTML page, and the expected digest when one is given.
class BodyCheck {
public:
    explicit BodyCheck(const std::optional<std::string>& digest) : digest_(digest) {
        if (digest_) hasher_.emplace(hash::algorithm_for_digest(*digest_));
    }

    static constexpr std::size_t kPrefix = 9;  // enough for the longest form, "<!doctype"
    static constexpr std::string_view kForms[] = {"<!doctype", "<!DOCTYPE", "<html"};

    // Notes the body's first bytes; a piece that is not kept still shows them.
    void see(std::string_view piece) {
        if (prefix_.size() < kPrefix) prefix_.append(piece.substr(0, kPrefix - prefix_.size()));
    }

    void feed(std::string_view piece) {
        see(piece);
        size_ += piece.size();
        if (hasher_) hasher_->update(piece);
    }

    std::uint64_t size() const { return size_; }

    bool html() const {
        std::string_view p = prefix_;
        return std::any_of(std::begin(kForms), std::end(kForms), [&](std::string_view f) { return p.starts_with(f); });
    }

    // Whether the first bytes seen so far tell an HTML page from anything else: they do once
    // they hold a whole form, or once no further bytes could make them begin one.
    bool start_known() const {
        std::string_view p = prefix_;
        return std::none_of(std::begin(kForms), std::end(kForms),
                            [&](std::string_view f) { return f.size() > p.size() && f.starts_with(p); });
    }

    static std::string html_text() { return "Received HTML error page instead of binary resource"; }

    // The failure text, or nullopt when the body passes.
    std::optional<std::string> verdict() {
        if (html()) return html_text();
        if (hasher_) {
            std::string actual = hasher_->finish_hex();
            if (actual != *digest_) return "checksum mismatch: expected " + *digest_ + ", got " + actual;
        }
        return std::nullopt;
    }

private:
    std::optional<std::string> digest_;
    std::optional<hash::Hasher> hasher_;
    std::string prefix_;
    std::uint64_t size_ = 0;
};

// The longest part of the destination's name that a temporary name keeps.
constexpr std::size_t kPartBase = 200;

std::string part_base(const std::filesystem::path& dest) {
    std::string name = dest.filename().string();
    if (name.size() > kPartBase) name.resize(kPartBase);
    return name;
}

// A temporary name of its own beside dest, "<name>.<12 hex digits>.part"; the ".part" ending
// keeps it out of every listing that looks for jars or pictures.
std::filesystem::path temporary_beside(const std::filesystem::path& dest) {
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        (static_cast<std::uint64_t>(::getpid()) << 32) ^
                                        static_cast<std::uint64_t>(
                                            std::chrono::steady_clock::now().time_since_epoch().count())};
    std::uint64_t token = random();
    return dest.parent_path() / (part_base(dest) + "." + hash::to_hex(&token, sizeof token).substr(0, 12) + ".part");
}

// Whether a name is a temporary file of this layer: "<name>.<12 hex digits>.part".
bool is_part_name(std::string_view name) {
    constexpr std::size_t token = 12;
    constexpr std::string_view ending = ".part";
    if (name.size() < 1 + token + ending.size() || !name.ends_with(ending)) return false;
    const std::string_view middle = name.substr(name.size() - ending.size() - token - 1, token + 1);
    if (middle[0] != '.') return false;
    for (char c : middle.substr(1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Removes the temporary files beside dest that an interrupted launcher left behind. A temporary
// file is locked while it is written, so one that can be locked is a left-over; one still being
// written, by this process or another, stays. Each folder is swept once per process: afterwards
// only a crash of this process could leave a new one there.
void remove_left_over_parts(const std::filesystem::path& dest) {
    static std::mutex mutex;
    static std::unordered_set<std::string> swept;
    const std::filesystem::path folder = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
    // Held through the sweep, so a folder counts as swept only once its sweep is over.
    std::lock_guard<std::mutex> hold(mutex);
    if (!swept.insert(folder.lexically_normal().string()).second) return;
    (void)remove_unlocked_files(folder, is_part_name);
}

// The body's file while it downloads: a temporary file of its own beside dest, locked from its
// creation until it is renamed or removed, so that a sweep can tell it from a left-over. (A file
// made without a name and linked in when complete costs ext4 a journalled orphan-list entry and
// a link through /proc per file, measurably more CPU for thousands of small files.)
class PartFile {
public:
    explicit PartFile(std::filesystem::path dest) : dest_(std::move(dest)) {}
    ~PartFile() { discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Opens it empty, dropping what an earlier attempt wrote; answers the failure's text.
    Status open() {
        discard();
        auto file = create_locked_file([&] { return temporary_beside(dest_); }, 0666);
        if (!file) return Err(file.error());
        fd_ = file->fd;
        name_ = std::move(file->path);
        return {};
    }

    int fd() const { return fd_; }

    // Puts the file at dest, replacing what was there. False with the errno in `error`; the
    // temporary file is removed then.
    bool commit(int& error) {
        // A second descriptor keeps the lock through the rename, while closing the first still
        // reports a write that failed late.
        const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        const int fd = fd_;
        fd_ = held;
        if (::close(fd) != 0 || std::rename(name_.c_str(), dest_.c_str()) != 0) {
            error = errno;
            return false;
        }
        name_.clear();
        discard();
        return true;
    }

    // Removes the file while its lock is still held, then closes it.
    void discard() {
        if (!name_.empty()) ::unlink(name_.c_str());
        name_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    std::filesystem::path dest_;
    std::filesystem::path name_;
    int fd_ = -1;
};

struct Attempt {
    enum End { ok, download_failed, file_failed } end = ok;
    std::string text;
    std::uint64_t bytes = 0;
};

// One GET of url into the part file: the body is written while it is checked and hashed.
Attempt fetch_into(const http::Client& client, const std::string& url, PartFile& part,
                   const std::optional<std::string>& digest, const std::atomic<bool>* cancel, SizeBound bound) {
    int io_errno = 0;
    bool past_bound = false;
    std::optional<std::uint64_t> announced;
    BodyCheck check(digest);
    bool opened = false;
    std::optional<std::string> open_error;
    auto open_part = [&] {
        Status made = part.open();
        if (!made) open_error = made.error();
        opened = made.ok();
        return opened;
    };
    http::BodyStream stream;
    stream.on_head = [&](const http::Response& head) {
        announced = head.content_length();
        return head.success() && open_part();
    };
    stream.on_body = [&](std::string_view piece) {
        // A body longer than the file can be ends here, not after the last of it arrived; but
        // its first bytes are looked at before, so an HTML page still reads as one.
        if (past_bound || (announced && *announced > bound.bytes) || piece.size() > bound.bytes - check.size()) {
            past_bound = true;
            check.see(piece);
            return !check.start_known();
        }
        check.feed(piece);
        if (write_all(part.fd(), piece)) return true;
        io_errno = errno;
        return false;
    };
    stream.cancel = cancel;
    auto response = client.send(http::Request{"GET", url, user_agent(), std::nullopt}, stream);

    if (open_error) return {Attempt::file_failed, *open_error};
    if (!response) return {Attempt::download_failed, response.error()};
    if (io_errno != 0) return {Attempt::file_failed, errno_text(io_errno)};
    if (past_bound) return {Attempt::download_failed, check.html() ? BodyCheck::html_text() : bound.past_text()};
    if (!response->success()) return {Attempt::download_failed, "HTTP " + http::status_text(response->status)};
    if (response->body_error) return {Attempt::download_failed, *response->body_error};
    if (response->stopped || (cancel && cancel->load()))
        return {Attempt::download_failed, http::http_error_text(http::FailureKind::body, url)};
    // An answer without a head callback still means an empty file.
    if (!opened && !open_part()) return {Attempt::file_failed, *open_error};
    if (auto failure = check.verdict()) return {Attempt::download_failed, *failure};
    if (bound.exact && check.size() != bound.bytes)
        return {Attempt::download_failed, "size mismatch: expected " + std::to_string(bound.bytes) + " bytes, got " +
                                              std::to_string(check.size())};
    return {Attempt::ok, {}, check.size()};
}

}  // namespace

std::string proxy_url(std::string_view url) {
    namespace ep = vk::endpoints;
    const std::string& domain = ep::site_domain();
    // Host names do not depend on letter case: "https://CDN.Velkoran.net/..." is the site too.
    if (!domain.empty() && unicode::ascii_lower(url).find(unicode::ascii_lower(domain)) != std::string::npos)
        return std::string(url);
    // An origin left empty in this build matches nothing.
    auto under = [&](const std::string& prefix) { return !prefix.empty() && url.starts_with(prefix); };
    if (under(origin_prefix(ep::asset_objects_origin()))) return std::string(url);
    const std::string neoforge = origin_prefix(ep::neoforge_maven_origin());
    const std::string releases = neoforge.empty() ? std::string() : neoforge + "releases/";
    const std::pair<std::string, std::string_view> rows[] = {
        {origin_prefix(ep::mojang_meta_origin()), "mojang-meta"},
        {origin_prefix(ep::piston_meta_origin()), "piston-meta"},
        {origin_prefix(ep::piston_data_origin()), "piston-data"},
        {origin_prefix(ep::mojang_libs_origin()), "mojang-libs"},
        {releases, "neoforge"},
        {neoforge, "neoforge"},
        {origin_prefix(ep::adoptium_api_origin()), "adoptium"},
    };
    for (const auto& [prefix, service] : rows)
        if (under(prefix)) return cdn_proxy(service, url.substr(prefix.size()));
    return std::string(url);
}

namespace {

Result<json::Value> parse_json_body(const http::Response& response) {
    if (response.body_error) return Err("JSON error: " + *response.body_error);
    auto value = json::parse(response.body, json::Positions::Drop);
    if (!value) return Err("JSON error: " + http::http_error_text(http::FailureKind::decode));
    return std::move(*value);
}

}  // namespace

Result<json::Value> fetch_json(std::string_view url_view) {
    const std::string url(url_view);
    const std::string proxied = proxy_url(url);
    auto client = http::Client::build(http::clients::fetch_json());
    if (!client) return Err(client.error());
    auto first = client->get(proxied, user_agent());
    if (first && first->success()) return parse_json_body(*first);
    if (proxied == url) return Err("HTTP request failed for " + url);
    auto second = client->get(url, user_agent());
    if (!second) return Err("HTTP error: " + second.error());
    return parse_json_body(*second);
}

Result<std::string> download_bytes(const http::Client& client, std::string_view url,
                                   const std::optional<std::string>& digest) {
    auto response = client.get(url, user_agent());
    if (!response) return Err(response.error());
    if (!response->success()) return Err("HTTP " + http::status_text(response->status));
    if (response->body_error) return Err(*response->body_error);
    BodyCheck check(digest);
    check.feed(response->body);
    if (auto failure = check.verdict()) return Err(*failure);
    return std::move(response->body);
}

std::string SizeBound::past_text() const {
    if (exact) return "size mismatch: expected " + std::to_string(bytes) + " bytes, got more";
    return "file larger than " + std::to_string(bytes) + " bytes";
}

Result<std::uint64_t> download_to_file(const http::Client& client, std::string_view url_view,
                                       const std::filesystem::path& dest,
                                       const std::optional<std::string>& digest,
                                       const std::atomic<bool>* cancel, SizeBound bound) {
    const std::string url(url_view);
    if (dest.has_parent_path()) {
        auto made = create_dir_all(dest.parent_path());
        if (!made) return Err(made.error());
    }
    remove_left_over_parts(dest);
    PartFile part(dest);

    const std::string proxied = proxy_url(url);
    Attempt attempt = fetch_into(client, proxied, part, digest, cancel, bound);
    if (attempt.end == Attempt::download_failed && proxied != url && !(cancel && cancel->load()))
        attempt = fetch_into(client, url, part, digest, cancel, bound);
    if (attempt.end == Attempt::file_failed) return Err(attempt.text);
    if (attempt.end == Attempt::download_failed) return Err("Download failed for " + url + ": " + attempt.text);

    int error = 0;
    if (!part.commit(error)) return Err(errno_text(error));
    return attempt.bytes;
}

Result<StreamedFile> stream_to_new_file(const http::Client& client, const std::string& url,
                                        const std::filesystem::path& path, mode_t mode, std::uint64_t limit,
                                        bool success_only) {
    StreamedFile out;
    int fd = -1;
    hash::Hasher hasher(hash::Algorithm::sha256);
    std::uint64_t received = 0;
    auto make = [&] {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) out.file_error = errno_text(errno);
        out.made = fd >= 0;
        return out.made;
    };
    http::BodyStream stream;
    stream.on_head = [&](const http::Response& head) {
        if (success_only && !head.success()) return false;
        // A body announced past the limit is not waited for.
        const auto length = head.content_length();
        if (length && *length > limit) {
            out.too_large = true;
            return false;
        }
        return make();
    };
    stream.on_body = [&](std::string_view piece) {
        if (piece.size() > limit - received) {
            out.too_large = true;
            return false;
        }
        received += piece.size();
        hasher.update(piece);
        if (write_all(fd, piece)) return true;
        out.file_error = errno_text(errno);
        return false;
    };
    auto answer = client.send(http::Request{"GET", url, {}, std::nullopt}, stream);
    // An answer whose head was not handed on still means an empty body.
    if (answer && !out.made && !out.file_error && !out.too_large && (!success_only || answer->success())) (void)make();
    if (fd >= 0) {
        int err = 0;
        if (::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && err == 0) err = errno;
        if (err != 0 && !out.file_error) out.file_error = errno_text(err);
    }
    if (!answer) return Err(answer.error());
    out.answer = std::move(answer).value();
    out.sha256 = hasher.finish_hex();
    return out;
}

Result<std::uint64_t> download_one_file(std::string_view url, const std::filesystem::path& dest) {
    auto client = http::Client::build(http::clients::file_download());
    if (!client) return Err(client.error());
    return download_to_file(*client, url, dest, std::nullopt);
}

}  // namespace vk
