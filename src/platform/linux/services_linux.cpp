// SPDX-License-Identifier: Apache-2.0
// The platform's own services on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/linux/format_linux.h"
#include "platform/linux/sg_link.h"
#include "platform/platform.h"
#include "platform/stdio_console.h"
#include "common/unicode.h"

namespace udisk::platform {
using namespace udisk::unicode;
namespace {

// Pseudo file systems whose files report a size that is not their content.
constexpr long kProcMagic = 0x9fa0;
constexpr long kSysfsMagic = 0x62656572;

// What an opened file is, when it is no regular file of a disk.
const wchar_t* kindOf(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return nullptr;  // size() reports the refusal
    if (S_ISFIFO(info.st_mode)) return L"a FIFO";
    if (S_ISCHR(info.st_mode)) return L"a character device";
    if (S_ISBLK(info.st_mode)) return L"a block device";
    if (S_ISDIR(info.st_mode)) return L"a directory";
    if (S_ISSOCK(info.st_mode)) return L"a socket";
    if (!S_ISREG(info.st_mode)) return L"not a file";
    struct statfs fs {};
    if (::fstatfs(fd, &fs) == 0) {
        if (static_cast<long>(fs.f_type) == kProcMagic) return L"a file of the proc file system";
        if (static_cast<long>(fs.f_type) == kSysfsMagic) return L"a file of the sys file system";
    }
    return nullptr;
}

class LinuxImageFile : public ImageFile {
public:
    explicit LinuxImageFile(int fd) : fd_(fd), kind_(kindOf(fd)) {}
    ~LinuxImageFile() override { ::close(fd_); }

    bool size(uint64_t& bytes) override {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) return false;
        bytes = static_cast<uint64_t>(info.st_size);
        return true;
    }

    bool read(uint8_t* out, uint32_t capacity, uint32_t& got) override {
        // read() may return less than asked before the end of the file.
        got = 0;
        while (got < capacity) {
            const ssize_t n = ::read(fd_, out + got, capacity - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<uint32_t>(n);
        }
        return true;
    }

    const wchar_t* irregular() override { return kind_; }

private:
    int fd_;
    const wchar_t* kind_;
};

class LinuxServices : public Services {
public:
    std::unique_ptr<Link> open(const char* path) override {
        if (const char* directory = virtualDirectory(path)) return openVirtual(directory);
        return linux_sg::openNode(path);
    }

    void sleep(uint32_t milliseconds) override {
        timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }

    std::unique_ptr<ImageFile> openImage(const char* path) override {
        // No path: refused as the kernel refuses one it cannot read.
        if (path == nullptr) {
            errno = EFAULT;
            return nullptr;
        }
        // Without blocking: a FIFO without a writer would wait for one.
        int fd;
        do {
            fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return nullptr;
        return std::make_unique<LinuxImageFile>(fd);
    }

    uint32_t lastError() override { return static_cast<uint32_t>(errno); }
    void setLastError(uint32_t code) override { errno = static_cast<int>(code); }

    std::wstring errorText(uint32_t code) override {
        char buffer[256];
        // The system's messages carry no line end; add the one Windows' texts bring.
        const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
        return utf8ToWide(text ? text : "") + L"\r\n";
    }

    uint32_t invalidHandleError() override { return EBADF; }

    size_t narrowToWide(const char* text, size_t length, wchar_t* out, size_t capacity) override {
        return utf8ToWide(text, length, out, capacity);
    }

    size_t utf16ToOem(const char16_t* text, size_t count, char* out, size_t capacity) override {
        return utf16ToUtf8(text, count, out, capacity);
    }

    void writeOut(std::string_view text) override { stdio::write(stdout, text); }

    void writeOutWide(std::wstring_view text) override { writeOut(wideToUtf8(text)); }

    void writeErr(std::string_view text) override { stdio::write(stderr, text); }

    void waitForKey() override {
        // The console waits for a key only when someone is there to press it.
        if (!::isatty(STDIN_FILENO)) return;
        writeOut("Press Enter to continue . . . ");
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
    }

    bool readWord(char* out, size_t capacity) override { return stdio::readWord(out, capacity); }

    // A medium that is not there (yet) is the nearest to Windows' wrong disk.
    uint32_t wrongDiskError() override { return ENOMEDIUM; }
    uint32_t notSupportedError() override { return EOPNOTSUPP; }
    uint32_t timedOutError() override { return ETIMEDOUT; }
    uint64_t secondsSinceEpoch() override { return static_cast<uint64_t>(std::time(nullptr)); }

    std::string drivePath(char letter) override {
        const unsigned char c = static_cast<unsigned char>(letter);
        if (!std::isalpha(c) || c > 0x7F) return {};
        const std::string name = std::string("UDISK_DRIVE_") + static_cast<char>(std::toupper(c));
        const char* value = std::getenv(name.c_str());
        return value ? value : "";
    }

    bool format(const FormatJob& job, const FormatReport& report) override { return linux_format::format(job, report); }
};

}  // namespace

Services& systemServices() {
    static LinuxServices* instance = new LinuxServices;
    return *instance;
}

OpenProblem openProblemOf(uint32_t code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO: return OpenProblem::NoDevice;
        case EACCES:
        case EPERM: return OpenProblem::Permission;
        default: return OpenProblem::Refused;
    }
}

std::string permissionHint() { return "install the udev rule 70-udiskapi.rules, or run as root"; }

}  // namespace udisk::platform
