// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/device_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/unicode.h"

namespace udisk::platform::linux_lock {
namespace {

using Clock = std::chrono::steady_clock;

// The longest pause between two tries of a lock that is taken.
constexpr uint32_t kLongestPauseMs = 16;

std::string reason(int code) {
    std::string text = unicode::wideToUtf8(services().errorText(static_cast<uint32_t>(code)));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void pause(uint32_t milliseconds) {
    timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// flock has no time-out: it is tried again, after pauses that grow to
// kLongestPauseMs, until it is granted or the time is up (ETIMEDOUT).
bool lockWithin(int fd, uint32_t milliseconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    uint32_t next = 1;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pause(std::min<uint32_t>(next, static_cast<uint32_t>(left)));
        next = std::min(next * 2, kLongestPauseMs);
    }
}

// A lock file shared by every user of the device: opened as it is when it
// exists (a file of another user in a sticky directory cannot be opened
// with O_CREAT), else made readable by all, so that anyone may take it.
int openShared(int directory, const char* name) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = openRegular(directory, name, O_RDONLY);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = openRegular(directory, name, O_RDONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            ::fchmod(fd, 0644);  // whatever the umask took away
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

class FileLock : public DeviceLock {
public:
    FileLock(int directory, std::string where, std::string name, std::string key)
        : directory_(directory),
          path_((std::filesystem::path(where) / name).string()),
          name_(std::move(name)),
          key_(std::move(key)) {}
    ~FileLock() override {
        if (fd_ >= 0) ::close(fd_);
        if (directory_ >= 0) ::close(directory_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::string& key() const override { return key_; }

    bool acquire(uint32_t milliseconds) override {
        if (directory_ < 0) return true;  // no lock directory: this process only
        if (fd_ < 0) {
            fd_ = openShared(directory_, name_.c_str());
            if (fd_ < 0) {
                const int code = errno;
                note("device claim: cannot open " + path_ + ": " + reason(code));
                errno = code;
                return false;
            }
        }
        return lockWithin(fd_, milliseconds);
    }

    void release() override {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }

private:
    int directory_;
    std::string path_;
    std::string name_;
    std::string key_;
    int fd_ = -1;
};

}  // namespace

int openRegular(int directory, const char* name, int flags, mode_t mode) {
    const int fd = ::openat(directory, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    int problem = 0;
    if (::fstat(fd, &st) != 0) {
        problem = errno;
    } else if (!S_ISREG(st.st_mode)) {
        problem = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        problem = errno;
    }
    if (problem == 0) return fd;
    ::close(fd);
    errno = problem;
    return -1;
}

std::shared_ptr<DeviceLock> fileLock(int directory, std::string where, std::string name, std::string key) {
    return std::make_shared<FileLock>(directory, std::move(where), std::move(name), std::move(key));
}

std::string nodeKey(bool block, unsigned major, unsigned minor, const std::string& sys) {
    const std::string kind = block ? "block" : "char";
    // The SCSI device of the node (of its disk, for a partition): its target
    // is the USB device, whatever logical unit and node kind.
    const std::string base = sys + "/dev/" + kind + "/" + std::to_string(major) + ":" + std::to_string(minor);
    for (const char* link : {"/device", "/../device"}) {
        char target[4096];
        const ssize_t n = ::readlink((base + link).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        const char* slash = std::strrchr(target, '/');
        unsigned host = 0, channel = 0, id = 0, lun = 0;
        if (std::sscanf(slash ? slash + 1 : target, "%u:%u:%u:%u", &host, &channel, &id, &lun) == 4) {
            return "scsi-" + std::to_string(host) + "-" + std::to_string(channel) + "-" + std::to_string(id);
        }
    }
    return "dev-" + kind + "-" + std::to_string(major) + "-" + std::to_string(minor);
}

std::string nodeKey(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return {};
    return nodeKey(S_ISBLK(st.st_mode), major(st.st_rdev), minor(st.st_rdev));
}

std::shared_ptr<DeviceLock> nodeLock(int fd, const std::string& directory) {
    std::string key = nodeKey(fd);
    if (key.empty()) return nullptr;
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        note("device claim: " + directory + " cannot be opened (" + reason(errno) +
             "): other programs are not kept out of this device's operations");
    }
    std::string name = "udiskapi-" + key + ".lock";
    return fileLock(dir, directory, std::move(name), std::move(key));
}

}  // namespace udisk::platform::linux_lock
