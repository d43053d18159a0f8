// The virtual device's directory on Linux. An flock on device.lock makes
// each request one step for every handle and process; the lock file also
// holds the generation of the last save, so a step finds out with one read
// and one stat whether the state changed. The state is replaced through a
// private temporary file that is flushed, renamed over device.json, and the
// directory flushed after it. Every file is opened relative to the
// directory, never through a symbolic link, and only when it is a regular
// file; the directory and its files must be the caller's (or root's) and
// writable by no one else, as ssh wants of its files.
#include "platform/virtual/directory_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <random>
#include <utility>

#include "common/unicode.h"
#include "platform/linux/device_lock.h"
#include "platform/platform.h"
#include "platform/virtual/directory_lock.h"

namespace udisk::platform {
namespace {

using namespace directory_files;
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;
constexpr mode_t kOthersMayReadFile = S_IRGRP | S_IROTH;
constexpr mode_t kOthersMayReadDirectory = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;

std::string systemMessage(int code) {
    // ELOOP is what O_NOFOLLOW gives for a link: say so plainly.
    if (code == ELOOP) return "a symbolic link, which the device's files never are";
    std::string text = unicode::wideToUtf8(services().errorText(static_cast<uint32_t>(code)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

int openFile(int dir, const char* name, int flags, mode_t mode = kPrivateFile) {
    return linux_lock::openRegular(dir, name, flags, mode);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports whether the system took every write.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool pwriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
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

// Reads up to `size` bytes; `got` tells how many there were before the end
// of the file. What lies past the end stays as it is.
bool preadAll(int fd, uint8_t* out, size_t size, uint64_t offset, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        got += static_cast<size_t>(n);
    }
    return true;
}

std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = std::random_device{}();
    char text[64];
    std::snprintf(text, sizeof text, ".%ld.%" PRIx64 ".%" PRIu64, static_cast<long>(::getpid()), seed,
                  counter.fetch_add(1));
    return text;
}

// flock on a descriptor of device.lock of the process's own.
class FlockDirectoryLock : public DirectoryLock {
public:
    FlockDirectoryLock(std::string key, Fd fd) : DirectoryLock(std::move(key)), fd_(std::move(fd)) {}

protected:
    bool trySystemLock(bool& busy) override {
        for (;;) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
            if (errno == EINTR) continue;
            busy = errno == EWOULDBLOCK;
            return false;
        }
    }
    bool waitSystemLock() override {
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    void systemUnlock() override { ::flock(fd_.get(), LOCK_UN); }

private:
    Fd fd_;
};

class LinuxDirectoryStorage : public emulator::Storage {
public:
    LinuxDirectoryStorage(std::string directory, Fd dir, Fd lock, std::shared_ptr<DirectoryLock> steps)
        : directory_(std::move(directory)), dir_(std::move(dir)), lock_(std::move(lock)), steps_(std::move(steps)) {}

    bool lock() override { return steps_->lock() || fail("cannot lock", kLockFile); }

    void unlock() override { steps_->unlock(); }

    void removeStaleTemporaries() override {
        const int fd = ::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            return;
        }
        const std::string_view prefix = kTemporaryPrefix;
        while (dirent* entry = ::readdir(listing)) {
            // unlink removes a planted symbolic link itself, never what it points to.
            if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix) {
                ::unlinkat(dir_.get(), entry->d_name, 0);
            }
        }
        ::closedir(listing);
    }

    // The state file's identity from the descriptor the last load or save
    // left open (no path lookup); when that file was replaced or removed
    // (no link left), from the path. Every save replaces the file, so the
    // generation is read again only when the identity changed.
    emulator::StateVersion stateVersion() override {
        emulator::StateVersion version;
        struct stat st {};
        if (!state_ || ::fstat(state_.get(), &st) != 0 || st.st_nlink == 0) {
            state_.reset();
            if (::fstatat(dir_.get(), kStateFile, &st, 0) != 0) {
                if (errno != ENOENT) version.file = {~0ull, static_cast<uint64_t>(errno)};
                version.generation = readGeneration();
                known_ = false;
                return version;
            }
        }
        version.file = {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
                        static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
                        static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
                        static_cast<uint64_t>(st.st_ctim.tv_nsec)};
        if (!known_ || version.file != last_.file) {
            version.generation = readGeneration();
            last_ = version;
            // Only a file held open keeps its identity unique (its inode cannot be reused).
            known_ = static_cast<bool>(state_);
        }
        return last_;
    }

    Read loadState(std::string& text) override {
        Fd fd(openFile(dir_.get(), kStateFile, O_RDONLY));
        if (!fd) {
            const bool missing = errno == ENOENT;
            fail("cannot read", kStateFile);
            return missing ? Read::Missing : Read::Failed;
        }
        text.clear();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read", kStateFile);
                return Read::Failed;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        state_ = std::move(fd);
        return Read::Loaded;
    }

    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        // The generation goes first: if the save stops after it, readers
        // load the old state once more, which is harmless.
        if (!writeGeneration(generation)) return fail("cannot write", kLockFile);
        std::string temporary;
        Fd file = createTemporary(temporary);
        if (!file) return fail("cannot write", kStateFile);
        bool ok = writeAll(file.get(), text.data(), text.size()) && (!durable || ::fsync(file.get()) == 0);
        if (ok) ok = ::renameat(dir_.get(), temporary.c_str(), dir_.get(), kStateFile) == 0;
        if (!ok) {
            const int code = errno;
            file.reset();
            ::unlinkat(dir_.get(), temporary.c_str(), 0);
            errno = code;
            return fail("cannot write", kStateFile);
        }
        // The temporary is the state file now: its descriptor tells its identity from here on.
        state_ = std::move(file);
        if (durable && ::fsync(dir_.get()) != 0) return fail("cannot write", kStateFile);
        return true;
    }

    std::string stateName() const override { return path(kStateFile); }

    bool appendLine(const std::string& name, std::string_view line, uint64_t limit) override {
        std::string text(line);
        text += '\n';
        Fd fd(openFile(dir_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT));
        if (!fd) return fail("cannot write", name);
        struct stat st {};
        if (limit > 0 && ::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) + text.size() > limit) {
            const std::string older = name + ".1";
            if (::renameat(dir_.get(), name.c_str(), dir_.get(), older.c_str()) != 0) return fail("cannot rotate", name);
            fd = Fd(openFile(dir_.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT));
            if (!fd) return fail("cannot write", name);
        }
        if (!writeAll(fd.get(), text.data(), text.size())) return fail("cannot write", name);
        return fd.close() || fail("cannot write", name);
    }

    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override {
        int fd = image(name, false);
        Fd readOnly;
        if (fd < 0 && errno == EACCES) {
            // A file the owner made read-only can still be read.
            readOnly = Fd(openFile(dir_.get(), name.c_str(), O_RDONLY));
            fd = readOnly.get();
        }
        if (fd < 0) {
            if (errno != ENOENT) return fail("cannot read", name);
            std::fill(out, out + count, uint8_t{0});  // never written: zeros
            return true;
        }
        size_t got = 0;
        if (!preadAll(fd, out, count, offset, got)) return fail("cannot read", name);
        std::fill(out + got, out + count, uint8_t{0});  // past the end: zeros
        return true;
    }

    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override {
        const int fd = image(name, true);
        if (fd < 0) return fail("cannot write", name);
        if (!pwriteAll(fd, data, count, offset)) return fail("cannot write", name);
        unflushed_.insert(name);
        return true;
    }

    bool flushImages() override {
        for (auto it = unflushed_.begin(); it != unflushed_.end(); it = unflushed_.erase(it)) {
            auto image = images_.find(*it);
            if (image != images_.end() && ::fsync(image->second.get()) != 0) return fail("cannot flush", *it);
        }
        return true;
    }

    const emulator::StorageError& error() const override { return error_; }
    uint64_t failures() const override { return failures_; }
    uint32_t invalidStateError() const override { return EINVAL; }

private:
    std::string path(const std::string& name) const { return (std::filesystem::path(directory_) / name).string(); }

    bool fail(const char* action, const std::string& name) {
        const int code = errno;
        error_ = {static_cast<uint32_t>(code), std::string(action) + " " + path(name) + ": " + systemMessage(code)};
        ++failures_;
        return false;
    }

    uint64_t readGeneration() {
        // One read: the generation is the file's only line.
        char text[32] = {};
        if (::pread(lock_.get(), text, sizeof text - 1, 0) <= 0) return 0;
        return parseGeneration(text);
    }

    bool writeGeneration(uint64_t generation) {
        const GenerationText line = formatGeneration(generation);
        return pwriteAll(lock_.get(), reinterpret_cast<const uint8_t*>(line.text), static_cast<size_t>(line.length), 0);
    }

    // A new file of our own: never an existing name, never through a link.
    Fd createTemporary(std::string& name) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            name = std::string(kTemporaryPrefix) + uniqueSuffix();
            Fd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kPrivateFile));
            if (fd || errno != EEXIST) return fd;
        }
        return Fd();
    }

    // An image file opened for reading and writing, once, and kept while
    // the handle lives; -1 with errno set when it cannot be opened (ENOENT
    // for one never written when `create` is false).
    int image(const std::string& name, bool create) {
        auto it = images_.find(name);
        if (it != images_.end()) return it->second.get();
        Fd fd(openFile(dir_.get(), name.c_str(), O_RDWR | (create ? O_CREAT : 0)));
        if (!fd) return -1;
        return images_.emplace(name, std::move(fd)).first->second.get();
    }

    std::string directory_;
    Fd dir_;
    Fd lock_;   // device.lock, for the generation
    std::shared_ptr<DirectoryLock> steps_;  // device.lock's lock, shared by the process's handles
    Fd state_;  // the state file last loaded or saved
    emulator::StateVersion last_;  // the version last seen, with its generation
    bool known_ = false;
    std::map<std::string, Fd> images_;  // kept while the handle lives
    std::set<std::string> unflushed_;   // images written since the last flush
    emulator::StorageError error_;
    uint64_t failures_ = 0;
};

emulator::StorageError failure(const std::string& what, const std::string& path) {
    const int code = errno;
    return {static_cast<uint32_t>(code), what + " " + path + ": " + systemMessage(code)};
}

emulator::StorageError refusal(int code, const std::string& text) { return {static_cast<uint32_t>(code), text}; }

// Whose an object may be: the caller's own, or root's (as ssh accepts).
bool ownedAsRequired(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string ownerRefusal(const std::string& what, const struct stat& st) {
    return what + " belongs to another user (uid " + std::to_string(st.st_uid) + "), not to you (uid " +
           std::to_string(::geteuid()) + "): refused; use a directory of your own";
}

// What an object of the device lets others do, as ssh's strict modes judge
// it: one that someone else owns (root aside) or that other users may write
// to is refused, with the fix; one they may read draws a warning, with the fix.
bool checkObject(const struct stat& st, const std::string& name, bool directory, std::vector<std::string>& warnings,
                 emulator::StorageError& error) {
    const char* fix = directory ? "chmod 700 " : "chmod 600 ";
    if (!ownedAsRequired(st)) {
        error = refusal(EPERM, ownerRefusal(name, st));
        return false;
    }
    if ((st.st_mode & kOthersMayWrite) != 0) {
        error = refusal(EPERM, name + " is writable by other users: refused (" + fix + name + " makes it private)");
        return false;
    }
    if ((st.st_mode & (directory ? kOthersMayReadDirectory : kOthersMayReadFile)) != 0) {
        warnings.push_back(std::string(directory ? "virtual device " : "virtual device file ") + name +
                           " is readable by other users (" + fix + name + " makes it private)");
    }
    return true;
}

// Calls `each` with the name of every entry of the directory but . and ..;
// stops when it returns false. False when the directory cannot be listed.
template <typename F>
bool forEachEntry(int dir, F&& each) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!listing) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!each(entry->d_name)) break;
    }
    ::closedir(listing);
    return true;
}

// The directory and every regular file in it, judged as above.
bool checkModes(int dir, const std::string& directory, std::vector<std::string>& warnings,
                emulator::StorageError& error) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) {
        error = failure("cannot open", directory);
        return false;
    }
    if (!checkObject(st, directory, true, warnings, error)) return false;
    bool fine = true;
    const bool listed = forEachEntry(dir, [&](const char* name) {
        if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            fine = checkObject(st, (std::filesystem::path(directory) / name).string(), false, warnings, error);
        }
        return fine;
    });
    if (!listed) error = failure("cannot list", directory);
    return listed && fine;
}

// Whether the directory holds a state file, and anything else than the
// files an open makes (the lock files and the temporaries of a save, of a
// device another handle is making at this moment).
void listNames(int dir, bool& hasState, bool& hasOthers) {
    hasState = false;
    hasOthers = false;
    const std::string_view prefix = kTemporaryPrefix;
    forEachEntry(dir, [&](const char* entry) {
        const std::string_view name = entry;
        if (name == kStateFile) {
            hasState = true;
        } else if (name != kLockFile && name.substr(0, prefix.size()) != prefix) {
            hasOthers = true;
        }
        return true;
    });
}

}  // namespace

std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim) {
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 && errno == ENOENT) {
        // A new device: its parents as the system makes them, the device's own directory private.
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(directory).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (::mkdir(directory.c_str(), kPrivateDirectory) != 0 && errno != EEXIST) {
            error = failure("cannot create", directory);
            return nullptr;
        }
    }
    Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    // Nothing is written into a directory that holds other files and no
    // device: a new device is made only in an empty directory.
    bool hasState = false, hasOthers = false;
    listNames(dir.get(), hasState, hasOthers);
    struct stat own {};
    if (!hasState && hasOthers && ::fstat(dir.get(), &own) == 0 && ownedAsRequired(own)) {
        error = refusal(ENOTEMPTY, directory + " holds other files and no " + std::string(kStateFile) +
                                       ": refused (a new device is made only in an empty directory)");
        return nullptr;
    }
    if (!checkModes(dir.get(), directory, warnings, error)) return nullptr;
    Fd lock(openFile(dir.get(), kLockFile, O_RDWR | O_CREAT));
    if (!lock) {
        error = failure("cannot open", (std::filesystem::path(directory) / kLockFile).string());
        return nullptr;
    }
    // One lock of device.lock for every handle of the directory in the
    // process (it is the directory that counts, not its name): each step
    // takes it, and an operation's claim holds it across its steps.
    struct stat identity {};
    if (::fstat(dir.get(), &identity) != 0) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    const std::string key = "virtual-" + std::to_string(identity.st_dev) + "-" + std::to_string(identity.st_ino);
    std::shared_ptr<DirectoryLock> steps = directoryLock(key, [&]() -> std::shared_ptr<DirectoryLock> {
        Fd own(openFile(dir.get(), kLockFile, O_RDWR | O_CREAT));
        if (!own) return nullptr;
        return std::make_shared<FlockDirectoryLock>(key, std::move(own));
    });
    if (!steps) {
        error = failure("cannot open", (std::filesystem::path(directory) / kLockFile).string());
        return nullptr;
    }
    if (claim) *claim = steps;
    return std::make_unique<LinuxDirectoryStorage>(directory, std::move(dir), std::move(lock), std::move(steps));
}

}  // namespace udisk::platform
