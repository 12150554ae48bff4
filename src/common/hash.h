#pragma once
// SHA-1 and SHA-256 digests as lower-case hexadecimal text. A `Hasher` is fed piece by piece so
// downloads and large files are hashed while they stream, without holding them whole.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::hash {

enum class Algorithm { sha1, sha256 };

// The algorithm an expected hexadecimal digest names: 64 characters mean SHA-256, any other
// length SHA-1.
Algorithm algorithm_for_digest(std::string_view hex_digest);

class Hasher {
public:
    explicit Hasher(Algorithm algorithm);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }

    // The digest of everything fed so far, as lower-case hexadecimal. The hasher then starts
    // over, empty, with the same algorithm.
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Lower-case hexadecimal rendering of raw bytes.
std::string to_hex(const void* data, std::size_t size);

std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string digest_hex(Algorithm algorithm, std::string_view data);

// The digest of a regular file's bytes (links followed), read in 64 KiB pieces; nullopt when it
// cannot be opened or read, or is no regular file (a FIFO is never waited on).
std::optional<std::string> file_digest_hex(Algorithm algorithm, const std::filesystem::path& path);

}  // namespace vk::hash
