// SPDX-License-Identifier: Apache-2.0
// The virtual device directory's primitives on Linux: descriptors relative
// to the directory's own, O_NOFOLLOW, pread/pwrite, fsync and fdatasync,
// renameat with the directory flushed after it, file modes and owners, and
// device.lock mapped with a robust process-shared mutex in it.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>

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

// Where this system's part of device.lock begins, and the byte an opener
// locks while it looks at it.
constexpr size_t kRegionOffset = 512;
constexpr off_t kSetUpByte = kLockFileBytes - 1;
constexpr char kMagic[8] = {'U', 'D', 'L', 'K', 'L', 'N', 'X', '1'};

// This system's part of device.lock: a robust process-shared mutex and the
// shared state beside it.
struct Region {
    char magic[8];
    uint32_t layout;  // sizeof(Region) of the version that set it up
    uint32_t reserved;
    pthread_mutex_t mutex;
    SharedState shared;
};
static_assert(kRegionOffset + sizeof(Region) <= kLockFileBytes);

bool retried(int result) { return result == 0 || errno != EINTR; }

// How long a waiter watches the lock before it sleeps: a few microseconds.
constexpr int kSpins = 64;

// An open file description lock on one byte of device.lock: what every
// opener of the new kind holds while it looks at the mapped file (flock,
// which older versions use, is not disturbed by it).
bool setUpLock(int descriptor, short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kSetUpByte;
    range.l_len = 1;
    int result;
    do {
        result = ::fcntl(descriptor, F_OFD_SETLKW, &range);
    } while (!retried(result));
    return result == 0;
}

class MappedLockFile : public SharedLockFile {
public:
    MappedLockFile(File file, void* map) : file_(std::move(file)), map_(map) {}
    ~MappedLockFile() override { ::munmap(map_, kLockFileBytes); }  // the flock goes with the file

    bool lock(const std::chrono::steady_clock::time_point* deadline, bool& ownerDied) override {
        // A step is short: a waiter that watches the lock word for a while
        // takes the lock as it is let go, where sleeping in the kernel would
        // cost both sides a system call and a wake-up.
        for (int spin = 0; spin < kSpins; ++spin) {
            if (__atomic_load_n(&region().mutex.__data.__lock, __ATOMIC_RELAXED) == 0) {
                bool busy = false;
                if (tryLock(busy, ownerDied)) return true;
                if (!busy) return false;
            }
            if (spin < 16) {
                __builtin_ia32_pause();
            } else {
                ::sched_yield();
            }
        }
        int result = 0;
        if (!deadline) {
            result = ::pthread_mutex_lock(&region().mutex);
        } else {
            // The system's deadline is on its wall clock: the time that is left, from now.
            const auto left = std::max(std::chrono::nanoseconds(0), *deadline - std::chrono::steady_clock::now());
            struct timespec at {};
            ::clock_gettime(CLOCK_REALTIME, &at);
            const long long nanos = static_cast<long long>(at.tv_nsec) + (left.count() % 1000000000);
            at.tv_sec += static_cast<time_t>(left.count() / 1000000000 + nanos / 1000000000);
            at.tv_nsec = static_cast<long>(nanos % 1000000000);
            result = ::pthread_mutex_timedlock(&region().mutex, &at);
        }
        if (result == EOWNERDEAD) {
            // Its holder died: the lock is ours, and what it guards is made whole by the caller.
            ::pthread_mutex_consistent(&region().mutex);
            ownerDied = true;
            return true;
        }
        if (result == 0) return true;
        if (result == ETIMEDOUT) result = static_cast<int>(services().timedOutError());
        errno = result;
        return false;
    }
    bool tryLock(bool& busy, bool& ownerDied) override {
        const int result = ::pthread_mutex_trylock(&region().mutex);
        if (result == 0) return true;
        if (result == EOWNERDEAD) {
            ::pthread_mutex_consistent(&region().mutex);
            ownerDied = true;
            return true;
        }
        busy = result == EBUSY;
        errno = result;
        return false;
    }
    void unlock() override { ::pthread_mutex_unlock(&region().mutex); }
    SharedState& shared() override { return region().shared; }
    char* legacyLine() override { return static_cast<char*>(map_); }

private:
    Region& region() { return *reinterpret_cast<Region*>(static_cast<char*>(map_) + kRegionOffset); }

    File file_;
    void* map_;
};

Identity identityOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev),          static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),         static_cast<uint64_t>(st.st_mtim.tv_sec),
            static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
            static_cast<uint64_t>(st.st_ctim.tv_nsec)};
}

}  // namespace

const Traits kSystem{.notFound = ENOENT,
                     .exists = EEXIST,
                     .accessDenied = EACCES,
                     .refused = EPERM,
                     .notEmpty = ENOTEMPTY,
                     .invalidData = EINVAL,
                     .holdsStateFile = true,
                     .ownerKind = "user"};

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

// As std::filesystem::path's operator/ here, without building paths.
std::string join(const std::string& directory, const std::string& name) {
    if (!name.empty() && name.front() == '/') return name;
    if (directory.empty() || directory.back() == '/') return directory + name;
    return directory + '/' + name;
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

bool flushData(const File& file) { return ::fdatasync(fd(file)) == 0; }

bool flushDirectory(const Directory& dir) { return ::fsync(fd(dir.handle)) == 0; }

bool replace(const Directory& dir, const std::string& from, const std::string& to, bool durable) {
    if (::renameat(fd(dir.handle), from.c_str(), fd(dir.handle), to.c_str()) != 0) return false;
    return !durable || ::fsync(fd(dir.handle)) == 0;
}

bool remove(const Directory& dir, const std::string& name) { return ::unlinkat(fd(dir.handle), name.c_str(), 0) == 0; }

// The entries straight from the system (getdents64, into a buffer on the
// stack): the type each entry comes with, looked up only when the file
// system gives none. A directory stream would allocate 32 KiB each time.
bool list(const Directory& dir, std::vector<Entry>& entries) {
    entries.clear();
    // A description of its own: the directory's handle keeps its position.
    const File listed(::openat(fd(dir.handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed) return false;
    alignas(struct dirent64) char buffer[2048];
    for (;;) {
        const ssize_t filled = ::getdents64(fd(listed), buffer, sizeof buffer);
        if (filled < 0 && errno == EINTR) continue;
        if (filled < 0) return false;
        if (filled == 0) return true;
        for (ssize_t at = 0; at < filled;) {
            const auto* found = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += found->d_reclen;
            const std::string_view name = found->d_name;
            if (name == "." || name == "..") continue;
            Entry entry;
            entry.name = name;
            unsigned char type = found->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN && ::fstatat(fd(dir.handle), found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            entry.regular = type == DT_REG;
            entry.directory = type == DT_DIR;
            entries.push_back(std::move(entry));
        }
    }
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
    const int result =
        name.empty() ? ::fstat(fd(dir.handle), &st) : ::fstatat(fd(dir.handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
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

std::unique_ptr<SharedLockFile> mapLockFile(
    File file, const std::function<void(SharedState& state, bool fresh, const char* legacyLine)>& setUp) {
    const int descriptor = fd(file);
    struct stat st {};
    if (::fstat(descriptor, &st) != 0) return nullptr;
    if (static_cast<uint64_t>(st.st_size) < kLockFileBytes && ::ftruncate(descriptor, kLockFileBytes) != 0) {
        return nullptr;
    }
    void* map = ::mmap(nullptr, kLockFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (map == MAP_FAILED) return nullptr;
    auto mapped = std::make_unique<MappedLockFile>(std::move(file), map);
    const auto failed = [&] {
        const int code = errno;
        mapped.reset();
        errno = code;
        return nullptr;
    };
    // One opener at a time looks at the file. It is alone when no one else
    // holds device.lock at all: then the lock in it is made anew. Then it
    // holds the file shared as long as the device is open here: versions
    // that flock the whole file for each step wait meanwhile, and this one
    // waits for their step.
    if (!setUpLock(descriptor, F_WRLCK)) return failed();
    int result;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (!retried(result));
    const bool first = result == 0;
    if (!first && errno != EWOULDBLOCK) return failed();
    do {
        result = ::flock(descriptor, LOCK_SH);
    } while (!retried(result));
    if (result != 0) return failed();
    auto* region = reinterpret_cast<Region*>(static_cast<char*>(map) + kRegionOffset);
    const bool fresh = std::memcmp(region->magic, kMagic, sizeof kMagic) != 0 || region->layout != sizeof(Region);
    if (first || fresh) {
        if (fresh) {
            std::memset(region, 0, sizeof(Region));
            region->layout = sizeof(Region);
        }
        pthread_mutexattr_t attributes;
        ::pthread_mutexattr_init(&attributes);
        ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        ::pthread_mutex_init(&region->mutex, &attributes);
        ::pthread_mutexattr_destroy(&attributes);
        setUp(region->shared, fresh, static_cast<const char*>(map));
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(region->magic, kMagic, sizeof kMagic);
    }
    setUpLock(descriptor, F_UNLCK);
    return mapped;
}

uint64_t processId() { return static_cast<uint64_t>(::getpid()); }

// From the kernel's pool; std::random_device (where the kernel cannot give
// it at once) asks the processor what it offers each time it is made,
// which costs more than the read in a virtual machine.
uint64_t randomSeed() {
    uint64_t seed = 0;
    ssize_t got;
    do {
        got = ::getrandom(&seed, sizeof seed, GRND_NONBLOCK);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof seed) ? seed : std::random_device{}();
}

uint64_t coarseMilliseconds() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

}  // namespace udisk::platform::directory_system
