// The virtual device directory's primitives on Linux: descriptors relative
// to the directory's own, O_NOFOLLOW, pread/pwrite, fsync, renameat with the
// directory flushed after it, file modes and owners, and flock on
// device.lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "common/unicode.h"
#include "platform/linux/device_lock.h"
#include "platform/platform.h"
#include "platform/virtual/directory_system.h"

namespace udisk::platform::directory_system {
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kOthersMayReadFile = S_IRGRP | S_IROTH;
constexpr mode_t kOthersMayReadDirectory = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

int fd(const File& file) { return static_cast<int>(file.native()); }

// flock on a descriptor of device.lock of the process's own.
class FlockDirectoryLock : public DirectoryLock {
public:
    FlockDirectoryLock(std::string key, File file) : DirectoryLock(std::move(key)), file_(std::move(file)) {}

protected:
    bool trySystemLock(bool& busy) override {
        for (;;) {
            if (::flock(fd(file_), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            busy = errno == EWOULDBLOCK;
            return false;
        }
    }
    bool waitSystemLock() override {
        while (::flock(fd(file_), LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    void systemUnlock() override { ::flock(fd(file_), LOCK_UN); }

private:
    File file_;
};

Identity identityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
            static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
            static_cast<uint64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

const Traits kSystem{.notFound = ENOENT, .exists = EEXIST, .accessDenied = EACCES, .refused = EPERM,
                     .notEmpty = ENOTEMPTY, .invalidData = EINVAL, .holdsStateFile = true, .ownerKind = "user"};

bool File::close() {
    const int descriptor = static_cast<int>(native_);
    native_ = kNone;
    return descriptor < 0 || ::close(descriptor) == 0;
}

uint32_t lastError() { return static_cast<uint32_t>(errno); }

void setLastError(uint32_t code) { errno = static_cast<int>(code); }

std::string message(uint32_t code) {
    // ELOOP is what O_NOFOLLOW gives for a link: say so plainly.
    if (code == ELOOP) return "a symbolic link, which the device's files never are";
    std::string text = unicode::wideToUtf8(services().errorText(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string join(const std::string& directory, const std::string& name) {
    return (std::filesystem::path(directory) / name).string();
}

bool missing(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool makePrivateDirectory(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    return ::mkdir(path.c_str(), kPrivateDirectory) == 0 || errno == EEXIST;
}

bool openDirectory(const std::string& path, Directory& out) {
    out.path = path;
    out.handle = File(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(out.handle);
}

bool directoryIdentity(const Directory& dir, uint64_t& volume, uint64_t& index) {
    struct stat st {};
    if (::fstat(fd(dir.handle), &st) != 0) return false;
    volume = static_cast<uint64_t>(st.st_dev);
    index = static_cast<uint64_t>(st.st_ino);
    return true;
}

File open(const Directory& dir, const std::string& name, Open how) {
    switch (how) {
        case Open::Read: return File(linux_lock::openRegular(fd(dir.handle), name.c_str(), O_RDONLY, kPrivateFile));
        case Open::Write: return File(linux_lock::openRegular(fd(dir.handle), name.c_str(), O_RDWR, kPrivateFile));
        case Open::WriteCreate:
            return File(linux_lock::openRegular(fd(dir.handle), name.c_str(), O_RDWR | O_CREAT, kPrivateFile));
        case Open::Append:
            return File(
                linux_lock::openRegular(fd(dir.handle), name.c_str(), O_WRONLY | O_APPEND | O_CREAT, kPrivateFile));
        case Open::New:
            return File(::openat(fd(dir.handle), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFile));
    }
    errno = EINVAL;
    return File();
}

bool readAt(const File& file, uint64_t offset, uint8_t* out, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd(file), out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeAt(const File& file, uint64_t offset, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd(file), data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool append(const File& file, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd(file), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool size(const File& file, uint64_t& bytes) {
    struct stat st {};
    if (::fstat(fd(file), &st) != 0) return false;
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool flush(const File& file) { return ::fsync(fd(file)) == 0; }

bool replace(const Directory& dir, const std::string& from, const std::string& to, bool durable) {
    if (::renameat(fd(dir.handle), from.c_str(), fd(dir.handle), to.c_str()) != 0) return false;
    return !durable || ::fsync(fd(dir.handle)) == 0;
}

bool remove(const Directory& dir, const std::string& name) {
    return ::unlinkat(fd(dir.handle), name.c_str(), 0) == 0;
}

bool list(const Directory& dir, std::vector<Entry>& entries) {
    entries.clear();
    const int listed = ::openat(fd(dir.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) ::close(listed);
        return false;
    }
    while (dirent* found = ::readdir(listing)) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        Entry entry;
        entry.name = found->d_name;
        struct stat st {};
        if (::fstatat(fd(dir.handle), found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.regular = S_ISREG(st.st_mode);
            entry.directory = S_ISDIR(st.st_mode);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(listing);
    return true;
}

bool identityOf(const File& file, Identity& out, bool& named) {
    struct stat st {};
    if (::fstat(fd(file), &st) != 0) return false;
    out = identityOf(st);
    named = st.st_nlink > 0;
    return true;
}

bool identityOf(const Directory& dir, const std::string& name, Identity& out) {
    struct stat st {};
    if (::fstatat(fd(dir.handle), name.c_str(), &st, 0) != 0) return false;
    out = identityOf(st);
    return true;
}

bool protection(const Directory& dir, const std::string& name, bool directory, Protection& out) {
    struct stat st {};
    const int result = name.empty() ? ::fstat(fd(dir.handle), &st)
                                    : ::fstatat(fd(dir.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (result != 0) return false;
    // The caller's own, or root's (as ssh accepts).
    out.owned = st.st_uid == ::geteuid() || st.st_uid == 0;
    out.owner = "uid " + std::to_string(st.st_uid);
    out.caller = "uid " + std::to_string(::geteuid());
    out.othersWrite = (st.st_mode & kOthersMayWrite) != 0;
    out.othersRead = (st.st_mode & (directory ? kOthersMayReadDirectory : kOthersMayReadFile)) != 0;
    return true;
}

std::string privateFix(const std::string& path, bool directory) {
    return std::string(directory ? "chmod 700 " : "chmod 600 ") + path + " makes it private";
}

std::shared_ptr<DirectoryLock> lockOf(File file, std::string key) {
    return std::make_shared<FlockDirectoryLock>(std::move(key), std::move(file));
}

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

uint64_t randomSeed() { return std::random_device{}(); }

}  // namespace udisk::platform::directory_system
