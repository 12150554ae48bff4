#include "common/files.h"

#include <cerrno>
#include <limits>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

namespace {

// Reads an open file to its end; more than `limit` bytes fail with EFBIG.
Result<std::string> read_to_end(int fd, std::uint64_t limit, std::size_t expected = 0) {
    std::string out;
    out.reserve(expected);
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

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    const FdCloser closer{fd};
    return read_to_end(fd, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return Err(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return Err(errno_text(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) > limit) return Err(errno_text(EFBIG));
    return read_to_end(fd, limit, static_cast<std::size_t>(st.st_size));
}

namespace {

Result<std::string> text_only(Result<std::string> bytes) {
    if (!bytes) return Err(bytes.error());
    if (!unicode::is_valid_utf8(*bytes)) return Err("stream did not contain valid UTF-8");
    return std::move(bytes).value();
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path) { return text_only(read_file(path)); }

Result<std::string> read_regular_text_file(const std::filesystem::path& path, std::uint64_t limit) {
    return text_only(read_regular_file(path, limit));
}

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

namespace {

std::string temporary_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

bool temporary_suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string random_suffix() {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string out(6, 'A');
    for (char& c : out) c = kChars[pick(engine)];
    return out;
}

// Writes `bytes` into a new file in `dir` with `mode` and flushes it to disk; answers it still
// open and locked under the temporary name it then has, so no sweep takes it before the rename.
// The file is created unnamed (O_TMPFILE) and gets its name only once it is complete, so a kill
// while it is written leaves nothing behind. Where the file system or /proc cannot do that, a
// named temporary file is written instead.
Result<LockedFile> write_temporary(const std::filesystem::path& dir, const std::string& prefix,
                                   std::string_view bytes, mode_t mode) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        int err = 0;
        // Locked before it has a name; nobody else can reach it yet, so this cannot fail for
        // want of the lock.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) err = errno;
        std::string name;
        if (err == 0) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
                const std::string candidate = (dir / (prefix + random_suffix())).string();
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    name = candidate;
                else if (errno != EEXIST)
                    break;
            }
        }
        if (err == 0 && !name.empty()) return LockedFile{fd, name};
        ::close(fd);
        if (err != 0) return Err(errno_text(err));
        // No name could be given to it: write a named one.
    }

    auto file = create_locked_file([&] { return dir / (prefix + random_suffix()); }, 0600);
    if (!file) return Err(file.error());
    int err = 0;
    if (::fchmod(file->fd, mode) != 0 || !write_all(file->fd, bytes) || ::fsync(file->fd) != 0) err = errno;
    if (err != 0) {
        ::unlink(file->path.c_str());
        ::close(file->fd);
        return Err(errno_text(err));
    }
    return file;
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

    auto tmp = write_temporary(dir, temporary_prefix(target), bytes, mode);
    if (!tmp) return Err(tmp.error());
    // The lock is held until the rename is done.
    if (::rename(tmp->path.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp->path.c_str());
        ::close(tmp->fd);
        return Err(errno_text(err));
    }
    ::close(tmp->fd);
    // Make the rename itself durable; a failure here leaves a correct file behind anyway.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string prefix = temporary_prefix(path);
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    return remove_unlocked_files(dir, [&](std::string_view name) {
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
        for (char c : name.substr(prefix.size()))
            if (!temporary_suffix_char(c)) return false;
        return true;
    });
}

Result<LockedFile> create_locked_file(const std::function<std::filesystem::path()>& next_name, mode_t mode) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::filesystem::path name = next_name();
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Err(errno_text(errno));
        }
        // Until the lock is taken a sweep may take it first and remove the file: then the lock
        // is refused, or the file has no name left once it is granted.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
            ::close(fd);
            continue;
        }
        // (A file system without locks leaves the file unlocked, and its sweeps remove nothing.)
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::unlink(name.c_str());
            ::close(fd);
            return Err(errno_text(err));
        }
        if (st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        return LockedFile{fd, std::move(name)};
    }
    return Err(errno_text(EEXIST));
}

std::size_t remove_unlocked_files(const std::filesystem::path& dir,
                                  const std::function<bool(std::string_view)>& is_temporary) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (is_temporary(e->d_name)) names.emplace_back(e->d_name);
    const int dfd = ::dirfd(d);
    std::size_t removed = 0;
    for (const std::string& name : names) {
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // Removed only while its lock is held, and only when the name still leads to this file.
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && ::unlinkat(dfd, name.c_str(), 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(d);
    return removed;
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
