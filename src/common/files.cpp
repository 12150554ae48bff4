#include "common/files.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unicode.h"

namespace vk {

std::string io_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return errno_text(ec.value());
    return ec.message();
}

std::string errno_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err(errno_text(err));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return Err(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Err(errno_text(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(errno_text(EFBIG));

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno_text(errno));
        }
        if (out.size() + static_cast<std::size_t>(n) > limit) return Err(errno_text(EFBIG));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return Err(bytes.error());
    if (!unicode::is_valid_utf8(*bytes)) return Err("stream did not contain valid UTF-8");
    return std::move(bytes).value();
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    namespace fs = std::filesystem;
    // Follow a chain of links to the file they name (which need not exist yet), so the links stay.
    fs::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(target, ec)) break;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) break;
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    tmp.assign(name.data());

    int err = 0;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return Err(errno_text(err));
    }
    // Make the rename itself durable; a failure here leaves a correct file behind anyway.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Status write_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes) {
    struct stat st {};
    const mode_t mode = (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777) : 0644;
    return write_file_atomic(path, bytes, mode);
}

bool copy_replacing(const std::filesystem::path& src, const std::filesystem::path& dst) {
    namespace fs = std::filesystem;
    const fs::path temp = dst.parent_path() / ("." + dst.filename().string() + ".copy");
    std::error_code ec;
    fs::remove(temp, ec);
    if (!fs::copy_file(src, temp, fs::copy_options::overwrite_existing, ec) || ec) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, dst, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last component of a path ending in "/"
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

Status create_dir_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // mkdir(…, 0777) for each missing folder
    if (ec) return Err(io_error_text(ec));
    return {};
}

}  // namespace vk
