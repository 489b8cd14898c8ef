#include "platform/foundation/DurableFile.h"

#include "platform/os/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kPOSIXDomain = "NSPOSIXErrorDomain";

Error posixError(std::string_view what, const std::filesystem::path& path, int code) {
    return Error{std::string(kPOSIXDomain), code, std::string(what) + " " + path.string() + ": " + std::strerror(code)};
}

void report(Error* out, Error error) {
    if (out) *out = std::move(error);
}

// Closes on every path out of a function; a failed close is reported by `closeChecked`.
int openRetrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

std::optional<Error> writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

std::optional<Error> syncFolderOf(const std::filesystem::path& file) {
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    FileDescriptor fd(openRetrying(folder, O_RDONLY | O_DIRECTORY));
    if (!fd.valid()) return posixError("open", folder, errno);
    if (::fsync(fd.get()) != 0) return posixError("fsync", folder, errno);
    return std::nullopt;
}

// Creates `path`, which must not exist (nor be a link), writes `bytes`, flushes and closes it. A
// file that could not be written whole is removed again, so no partial copy stays behind.
std::optional<Error> writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    FileDescriptor fd(openRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!fd.valid()) return posixError("open", path, errno);
    auto failure = writeAll(fd.get(), bytes, path);
    if (!failure && ::fsync(fd.get()) != 0) failure = posixError("fsync", path, errno);
    if (!failure && fd.closeChecked() != 0) failure = posixError("close", path, errno);
    if (failure) {
        fd.reset();
        ::unlink(path.c_str());
    }
    return failure;
}

// What a file that is not a regular file is, in a message.
std::string kindOfFile(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

Error unusableFile(const std::filesystem::path& file, int64_t code, const std::string& why) {
    return Error{std::string(kUnusableFileDomain), code, "read " + file.string() + ": " + why};
}

// Refuses what is not a regular file of at most `limit` bytes.
std::optional<Error> checkReadable(const std::filesystem::path& file, const struct stat& info, std::size_t limit) {
    if (!S_ISREG(info.st_mode)) return unusableFile(file, kNotARegularFile, "not a regular file but " + kindOfFile(info.st_mode));
    if (static_cast<std::size_t>(info.st_size) > limit)
        return unusableFile(file, kFileTooLarge, "larger than " + std::to_string(limit) + " bytes");
    return std::nullopt;
}

std::optional<std::string> readAll(int fd, const std::filesystem::path& file, std::size_t limit, Error* error) {
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            report(error, posixError("read", file, errno));
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > limit) {  // it grew while being read
            report(error, unusableFile(file, kFileTooLarge, "larger than " + std::to_string(limit) + " bytes"));
            return std::nullopt;
        }
    }
}

int flockRetrying(int fd, int operation) {
    int result;
    do result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

// 0 once the lock is taken, else the errno: EWOULDBLOCK when it is still held at `deadline`. A
// blocking flock cannot be given a deadline, so this polls; the pauses start short and stay
// short, since a writer holds the lock for a moment and takes it again almost at once.
int lockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
    constexpr auto kLongestPause = std::chrono::microseconds(1000);
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

// Saves stay off until someone removes it: the lock must be a file of ours, never reached through
// a link or replaced behind another process that may be using it.
Error lockNotARegularFile(const std::filesystem::path& lockFile, mode_t mode) {
    return Error{std::string(kUnusableFileDomain), kNotARegularFile,
                 "lock file " + lockFile.string() + " is " + kindOfFile(mode) +
                     ", not a regular file; it is never followed or used, so nothing is saved until it is removed"};
}

Error lockBusy(const std::filesystem::path& lockFile, std::chrono::milliseconds patience) {
    return Error{std::string(kPOSIXDomain), EWOULDBLOCK,
                 "lock " + lockFile.string() + ": still held by another process after " + std::to_string(patience.count()) +
                     " ms"};
}

}  // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file, Error* error, std::size_t limit) {
    // Looked at before opening, since opening a device or a FIFO can itself wait or have effects;
    // looked at again once open, in case the file was swapped in between.
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        if (errno != ENOENT) report(error, posixError("stat", file, errno));
        return std::nullopt;
    }
    if (auto refused = checkReadable(file, info, limit)) {
        report(error, std::move(*refused));
        return std::nullopt;
    }
    FileDescriptor fd(openRetrying(file, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno != ENOENT) report(error, posixError("open", file, errno));
        return std::nullopt;
    }
    if (::fstat(fd.get(), &info) != 0) {
        report(error, posixError("fstat", file, errno));
        return std::nullopt;
    }
    if (auto refused = checkReadable(file, info, limit)) {
        report(error, std::move(*refused));
        return std::nullopt;
    }
    return readAll(fd.get(), file, limit, error);
}

std::optional<Error> checkRegularFile(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return errno == ENOENT ? std::nullopt : std::optional(posixError("stat", file, errno));
    return checkReadable(file, info, std::numeric_limits<std::size_t>::max());
}

std::optional<Error> replaceFileDurably(const std::filesystem::path& file, const std::filesystem::path& temporary,
                                        std::string_view bytes) {
    // A stale temporary file, or a link planted in its place, goes; the exclusive create then
    // refuses anything that appears there meanwhile.
    ::unlink(temporary.c_str());
    if (auto failure = writeNewFile(temporary, bytes)) return failure;
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return posixError("rename", file, code);
    }
    return syncFolderOf(file);
}

std::optional<Error> createFileDurably(const std::filesystem::path& file, std::string_view bytes) {
    if (auto failure = writeNewFile(file, bytes)) return failure;
    if (auto failure = syncFolderOf(file)) {
        // Reported as failed, so it must not stay behind as a copy nobody knows about.
        ::unlink(file.c_str());
        return failure;
    }
    return std::nullopt;
}

std::optional<Error> removeFile(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return posixError("remove", file, errno);
    return std::nullopt;
}

std::optional<Error> createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return posixError("mkdir", built, errno);
    }
    if (!std::filesystem::is_directory(folder)) return posixError("mkdir", folder, ENOTDIR);
    return std::nullopt;
}

bool isLockBusy(const Error& error) { return error.domain == kPOSIXDomain && error.code == EWOULDBLOCK; }

std::optional<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& lockFile, Error* error,
                                                            std::optional<std::chrono::milliseconds> patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience.value_or(std::chrono::milliseconds(0));
    // Looked at before opening (opening a device can have effects of its own) and again once open,
    // in case it was swapped in between. Never through a link, and never waiting to open: the
    // lock is ours, in our folder.
    struct stat info {};
    if (::lstat(lockFile.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        report(error, lockNotARegularFile(lockFile, info.st_mode));
        return std::nullopt;
    }
    const int fd = openRetrying(lockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int code = errno;
        if (::lstat(lockFile.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) report(error, lockNotARegularFile(lockFile, info.st_mode));
        else report(error, posixError("open", lockFile, code));
        return std::nullopt;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        report(error, lockNotARegularFile(lockFile, info.st_mode));
        ::close(fd);
        return std::nullopt;
    }
    const int failure = patience ? lockBefore(fd, deadline) : (flockRetrying(fd, LOCK_EX) == 0 ? 0 : errno);
    if (failure != 0) {
        report(error, failure == EWOULDBLOCK && patience ? lockBusy(lockFile, *patience) : posixError("flock", lockFile, failure));
        ::close(fd);
        return std::nullopt;
    }
    return ExclusiveFileLock(fd);
}

ExclusiveFileLock::ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ExclusiveFileLock::~ExclusiveFileLock() {
    // Closing the last descriptor of the open file description releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// How many names a second may take before keeping aside gives up: each is a new backup.
constexpr int kMostTimestampedNames = 10000;

std::string utcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return stamp;
}

bool isNameTaken(const Error& error) { return error.domain == kPOSIXDomain && error.code == EEXIST; }

// Puts something at `path` if nothing is there; the failure otherwise (EEXIST when the name is taken).
using PlaceAt = std::function<std::optional<Error>(const std::filesystem::path& path)>;

// Tries `place` at each timestamped name in turn until it succeeds, or fails for another reason
// than the name being taken.
std::optional<std::filesystem::path> atFirstFreeName(const std::filesystem::path& folder, std::string_view stem,
                                                     std::string_view extension, Error* error, const PlaceAt& place) {
    const std::string base = std::string(stem).append("-").append(utcTimestamp());
    const std::string suffix = std::string(".").append(extension);
    for (int n = 1; n <= kMostTimestampedNames; ++n) {
        const auto candidate = folder / (n == 1 ? base + suffix : base + "-" + std::to_string(n) + suffix);
        auto failure = place(candidate);
        if (!failure) return candidate;
        if (!isNameTaken(*failure)) {
            report(error, std::move(*failure));
            return std::nullopt;
        }
    }
    report(error, posixError("find a free name for", folder / (base + suffix), EEXIST));
    return std::nullopt;
}

// Renames `from` to `to` unless something is at `to`: then EEXIST.
std::optional<Error> renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS) return posixError("rename", from, errno);
    // A file system that cannot refuse to replace (some network ones): looked at first, which
    // leaves only writers that ignore the store's lock a moment to race.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return posixError("rename", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename", from, errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> createTimestampedFileDurably(const std::filesystem::path& folder, std::string_view stem,
                                                                  std::string_view extension, std::string_view bytes,
                                                                  Error* error) {
    return atFirstFreeName(folder, stem, extension, error,
                           [&](const std::filesystem::path& candidate) { return createFileDurably(candidate, bytes); });
}

std::optional<std::filesystem::path> moveAsideTimestamped(const std::filesystem::path& file, std::string_view stem,
                                                          std::string_view extension, Error* error) {
    const auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
    return atFirstFreeName(folder, stem, extension, error,
                           [&](const std::filesystem::path& candidate) { return renameWithoutReplacing(file, candidate); });
}
