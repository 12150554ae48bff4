/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL's EVP interface and renders them as
 * lower-case hexadecimal. A Hasher owns a State holding one EVP context. The context is
 * initialised on construction and again after every finish_hex, so one hasher can give several
 * digests in a row. digest_hex and the sha helpers run a one-shot Hasher over a buffer, and
 * file_digest_hex streams a regular file through one.
 */
#include "common/hash.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::hash {

// Keeps the algorithm beside the context so start() can set the same digest up again after each
// finish.
struct Hasher::State {
    Algorithm algorithm;
    EVP_MD_CTX* ctx = nullptr;

    explicit State(Algorithm a) : algorithm(a), ctx(EVP_MD_CTX_new()) {
        // A failed allocation is turned into bad_alloc, so a constructed State never holds a null
        // context.
        if (!ctx) throw std::bad_alloc();
        start();
    }
    ~State() { EVP_MD_CTX_free(ctx); }

    void start() {
        // Any algorithm other than sha256 selects SHA-1.
        const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
        if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest initialisation failed");
    }
};

Algorithm algorithm_for_digest(std::string_view hex_digest) {
    // Only the length is looked at: 40 characters give SHA-1, but so do an empty or a malformed
    // text.
    return hex_digest.size() == 64 ? Algorithm::sha256 : Algorithm::sha1;
}

Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>(algorithm)) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, std::size_t size) {
    // Zero-length pieces are skipped, so a call with size 0 never reaches EVP whatever the pointer
    // is.
    if (size != 0) EVP_DigestUpdate(state_->ctx, data, size);
}

std::string Hasher::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
    // Restarting right after finalising lets the same hasher be fed again. The length is 20 bytes
    // for SHA-1 and 32 for SHA-256, which become 40 and 64 hex characters.
    state_->start();
    return to_hex(out.data(), len);
}

std::string to_hex(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Each byte gives two characters, high nibble first: 0xA5 becomes "a5".
    std::string text(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string digest_hex(Algorithm algorithm, std::string_view data) {
    Hasher h(algorithm);
    h.update(data);
    return h.finish_hex();
}

std::string sha1_hex(std::string_view data) { return digest_hex(Algorithm::sha1, data); }
std::string sha256_hex(std::string_view data) { return digest_hex(Algorithm::sha256, data); }

std::optional<std::string> file_digest_hex(Algorithm algorithm, const std::filesystem::path& path) {
    Hasher h(algorithm);
    // O_NONBLOCK and the look after opening: a FIFO put where a file was is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::array<char, 64 * 1024> buffer;
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried. A result of 0 means end of file, and a negative one is a
        // read error, which yields nullopt rather than a digest of part of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = n < 0;
            break;
        }
        h.update(buffer.data(), static_cast<std::size_t>(n));
    }
    if (failed) return std::nullopt;
    return h.finish_hex();
}

}  // namespace vk::hash
