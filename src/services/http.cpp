#include "services/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>

#include "common/endpoints.h"
#include "common/files.h"
#include "common/hash.h"

namespace vk::http {

namespace {

using namespace std::chrono_literals;

ClientOptions make_options(std::chrono::milliseconds request, std::optional<std::chrono::milliseconds> connect) {
    ClientOptions o;
    o.request_timeout = request;
    o.connect_timeout = connect;
    return o;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates of the build's extra CA file, parsed once per client and added to every TLS
// context the client's transfers create, on top of the system store curl loads itself.
struct ExtraCerts {
    std::vector<X509*> certs;
    ~ExtraCerts() {
        for (X509* c : certs) X509_free(c);
    }
};

std::shared_ptr<ExtraCerts> load_extra_certs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
    auto set = std::make_shared<ExtraCerts>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) set->certs.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();
    if (set->certs.empty()) return nullptr;
    return set;
}

CURLcode add_extra_certs(CURL*, void* ssl_ctx, void* user) {
    auto* set = static_cast<ExtraCerts*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : set->certs) X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    ERR_clear_error();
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
    Response response;
    int block_status = 0;
    std::vector<Header> block_headers;
    bool block_has_location = false;
    bool head_done = false;
    bool redirect_seen = false;
    bool stopped = false;

    bool finish_head() {
        head_done = true;
        response.status = block_status;
        response.headers = std::move(block_headers);
        block_headers.clear();
        if (stream && stream->on_head && !stream->on_head(response)) {
            stopped = true;
            return false;
        }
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
        if (istarts_with(line, "HTTP/")) {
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
        if (iequals(name, "location")) t->block_has_location = true;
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
        } else {
            t->response.body.append(data, n);
        }
        return n;
    } catch (...) {
        return 0;
    }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (t->stream && t->stream->cancel && t->stream->cancel->load()) ? 1 : 0;
}

}  // namespace

namespace clients {
ClientOptions fetch_json() { return make_options(30s, 15s); }
ClientOptions download_one_file() { return make_options(120s, 15s); }
ClientOptions download_pool() {
    ClientOptions o = make_options(60s, 10s);
    o.max_idle = 32;
    o.idle_timeout = 90s;
    return o;
}
ClientOptions client_install() { return make_options(30s, 15s); }
ClientOptions size_probe() { return make_options(15s, std::nullopt); }
ClientOptions overrides() { return make_options(60s, std::nullopt); }
ClientOptions backgrounds() { return make_options(12s, std::nullopt); }
ClientOptions site_api() { return make_options(15s, 10s); }
ClientOptions skin_fetch() { return make_options(6s, std::nullopt); }
ClientOptions skin_upload() { return make_options(10s, std::nullopt); }
ClientOptions update_description() { return make_options(10s, std::nullopt); }
ClientOptions update_download() {
    ClientOptions o = make_options(600s, std::nullopt);
    o.https_redirects_only = true;  // the address was checked to be https; a hop must not leave it
    return o;
}
}  // namespace clients

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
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
    std::shared_ptr<ExtraCerts> extra;
    std::mutex mutex;
    std::vector<CURL*> idle;  // handles with their live connections, ready for the next request

    ~Impl() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }

    CURL* take() {
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* h) {
        {
            std::lock_guard<std::mutex> hold(mutex);
            if (idle.size() < std::max<std::size_t>(options.max_idle, 1)) {
                idle.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }
};

Result<Client> Client::build(const ClientOptions& options) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    const std::string& ca_file = vk::endpoints::extra_ca_file();
    if (!ca_file.empty()) {
        impl->extra = load_extra_certs(ca_file);
        if (!impl->extra) return Err(http_error_text(FailureKind::builder));
    }
    // A first handle proves libcurl is usable; it stays for the first request.
    CURL* h = curl_easy_init();
    if (!h) return Err(http_error_text(FailureKind::builder));
    impl->idle.push_back(h);
    return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::send(const Request& request) const { return send(request, BodyStream{}); }

Result<Response> Client::send(const Request& request, const BodyStream& stream) const {
    return perform(request, stream, nullptr);
}

Result<Response> Client::send(const Request& request, bool& never_sent) const {
    never_sent = false;
    return perform(request, BodyStream{}, &never_sent);
}

Result<Response> Client::perform(const Request& request, const BodyStream& stream, bool* never_sent) const {
    const std::string& url = request.url;
    if (!istarts_with(url, "http://") && !istarts_with(url, "https://"))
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
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024L);
    if (impl_->extra) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certs);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->extra.get());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (stream.cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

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
    if (t.redirect_seen &&
        (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT))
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

bool starts_with(std::string_view text, std::string_view prefix) {
    return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

std::vector<http::Header> user_agent() { return {{"User-Agent", std::string(http::kUserAgent)}}; }

// What a downloaded body must pass: not an HTML page, and the expected digest when one is given.
class BodyCheck {
public:
    explicit BodyCheck(const std::optional<std::string>& digest) : digest_(digest) {
        if (digest_) hasher_.emplace(hash::algorithm_for_digest(*digest_));
    }

    void feed(std::string_view piece) {
        if (prefix_.size() < 9) prefix_.append(piece.substr(0, 9 - prefix_.size()));
        size_ += piece.size();
        if (hasher_) hasher_->update(piece);
    }

    std::uint64_t size() const { return size_; }

    // The failure text, or nullopt when the body passes.
    std::optional<std::string> verdict() {
        std::string_view p = prefix_;
        const bool html = (size_ >= 9 && (p.substr(0, 9) == "<!doctype" || p.substr(0, 9) == "<!DOCTYPE")) ||
                          (size_ >= 5 && p.substr(0, 5) == "<html");
        if (html) return std::string("Received HTML error page instead of binary resource");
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

// A temporary name of its own beside dest; the ".part" ending keeps it out of every listing
// that looks for jars or pictures.
std::filesystem::path temporary_beside(const std::filesystem::path& dest) {
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        (static_cast<std::uint64_t>(::getpid()) << 32) ^
                                        static_cast<std::uint64_t>(
                                            std::chrono::steady_clock::now().time_since_epoch().count())};
    std::uint64_t token = random();
    std::string name = dest.filename().string();
    if (name.size() > 200) name.resize(200);
    name += "." + hash::to_hex(&token, sizeof token).substr(0, 12) + ".part";
    return dest.parent_path() / name;
}

bool write_all(int fd, std::string_view data, int& error) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Attempt {
    enum End { ok, download_failed, file_failed } end = ok;
    std::string text;
    std::uint64_t bytes = 0;
};

// One GET of url into temp: the body is written while it is checked and hashed.
Attempt fetch_into(const http::Client& client, const std::string& url, const std::filesystem::path& temp,
                   const std::optional<std::string>& digest, const std::atomic<bool>* cancel) {
    int fd = -1;
    int io_errno = 0;
    BodyCheck check(digest);
    auto open_temp = [&] {
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) io_errno = errno;
        return fd >= 0;
    };
    http::BodyStream stream;
    stream.on_head = [&](const http::Response& head) { return head.success() && open_temp(); };
    stream.on_body = [&](std::string_view piece) {
        check.feed(piece);
        return write_all(fd, piece, io_errno);
    };
    stream.cancel = cancel;
    auto response = client.send(http::Request{"GET", url, user_agent(), std::nullopt}, stream);
    if (fd >= 0 && ::close(fd) != 0 && io_errno == 0) io_errno = errno;

    if (!response) return {Attempt::download_failed, response.error()};
    if (io_errno != 0) return {Attempt::file_failed, errno_text(io_errno)};
    if (!response->success()) return {Attempt::download_failed, "HTTP " + http::status_text(response->status)};
    if (response->body_error) return {Attempt::download_failed, *response->body_error};
    if (response->stopped || (cancel && cancel->load()))
        return {Attempt::download_failed, http::http_error_text(http::FailureKind::body, url)};
    if (fd < 0) {  // an answer without a head callback still means an empty file
        if (!open_temp()) return {Attempt::file_failed, errno_text(io_errno)};
        ::close(fd);
    }
    if (auto failure = check.verdict()) return {Attempt::download_failed, *failure};
    return {Attempt::ok, {}, check.size()};
}

}  // namespace

std::string proxy_url(std::string_view url) {
    namespace ep = vk::endpoints;
    const std::string& domain = ep::site_domain();
    // Host names do not depend on letter case: "https://CDN.Velkoran.net/..." is the site too.
    auto folded = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    if (!domain.empty() && folded(url).find(folded(domain)) != std::string::npos) return std::string(url);
    if (starts_with(url, origin_prefix(ep::asset_objects_origin()))) return std::string(url);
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
        if (starts_with(url, prefix)) return cdn_proxy(service, url.substr(prefix.size()));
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

Result<std::uint64_t> download_to_file(const http::Client& client, std::string_view url_view,
                                       const std::filesystem::path& dest,
                                       const std::optional<std::string>& digest,
                                       const std::atomic<bool>* cancel) {
    const std::string url(url_view);
    if (dest.has_parent_path()) {
        auto made = create_dir_all(dest.parent_path());
        if (!made) return Err(made.error());
    }
    const std::filesystem::path temp = temporary_beside(dest);
    struct RemoveTemp {
        const std::filesystem::path& path;
        bool keep = false;
        ~RemoveTemp() {
            if (!keep) ::unlink(path.c_str());
        }
    } cleanup{temp};

    const std::string proxied = proxy_url(url);
    Attempt attempt = fetch_into(client, proxied, temp, digest, cancel);
    if (attempt.end == Attempt::download_failed && proxied != url && !(cancel && cancel->load()))
        attempt = fetch_into(client, url, temp, digest, cancel);
    if (attempt.end == Attempt::file_failed) return Err(attempt.text);
    if (attempt.end == Attempt::download_failed) return Err("Download failed for " + url + ": " + attempt.text);

    if (std::rename(temp.c_str(), dest.c_str()) != 0) return Err(errno_text(errno));
    cleanup.keep = true;
    return attempt.bytes;
}

Result<std::uint64_t> download_one_file(std::string_view url, const std::filesystem::path& dest) {
    auto client = http::Client::build(http::clients::download_one_file());
    if (!client) return Err(client.error());
    return download_to_file(*client, url, dest, std::nullopt);
}

}  // namespace vk
