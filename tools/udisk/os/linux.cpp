// SPDX-License-Identifier: Apache-2.0
// The udisk tool on Linux: key files with mode 0600, node access through
// access(2), and device discovery by walking sysfs. The sysfs root is
// $UDISK_SYSFS_ROOT when set (tests point it at a tree of their own).
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/sysfs_names.h"

#include "os/os.h"

namespace udisk::cli::os {
namespace fs = std::filesystem;
namespace {

constexpr char kMassStorageClass[] = "08";

std::string errorText(int code) { return std::strerror(code); }

fs::path sysfsRoot() {
    const char* root = std::getenv("UDISK_SYSFS_ROOT");
    return root && *root ? fs::path(root) : fs::path("/sys");
}

// A sysfs attribute's text, at most sysfs::kAttributeBytes of it (a
// file that goes on, such as a link to /dev/zero, is cut there); empty
// when it cannot be read.
std::string attributeText(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text(sysfs::kAttributeBytes, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// The first line of a sysfs attribute, empty when it cannot be read.
std::string attribute(const fs::path& file) {
    std::string line = attributeText(file);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// DEVNAME of a uevent file (the node below /dev), else `fallback`.
std::string deviceName(const fs::path& dir, const std::string& fallback) {
    std::istringstream in(attributeText(dir / "uevent"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("DEVNAME=", 0) == 0) return line.substr(8);
    }
    return fallback;
}

std::optional<uint16_t> hexId(const std::string& text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The nearest ancestor of `dir` (below `root`) that holds `file`.
std::optional<fs::path> ancestorWith(fs::path dir, const fs::path& root, const char* file) {
    std::error_code ec;
    while (!dir.empty() && dir != root && dir != dir.parent_path()) {
        if (fs::exists(dir / file, ec)) return dir;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

// The entries of a directory, sorted so that sg2 comes before sg10.
std::vector<std::string> sortedNames(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

}  // namespace

namespace {

bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string folderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

// Flushes a folder's entries (a new name in it) to disk.
void syncFolder(const std::string& path) {
    const int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A new private file beside `path`, never through an existing name or a link.
int createTemporary(const std::string& path, std::string& temporary) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Puts the flushed file `temporary` at `path` unless something is there: a
// hard link fails on any existing name, a dangling link included.
std::string placeAt(const std::string& temporary, const std::string& path, bool* exists = nullptr) {
    const int error = ::link(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
    ::unlink(temporary.c_str());
    if (exists) *exists = error == EEXIST;
    if (error != 0) return errorText(error);
    syncFolder(path);
    return {};
}

}  // namespace

DraftFile::~DraftFile() { discard(); }

std::string DraftFile::open(const std::string& path, size_t reserve) {
    discard();
    std::string temporary;
    const int fd = createTemporary(path, temporary);
    if (fd < 0) return errorText(errno);
    // The mode given to open is narrowed by the umask, never widened; this makes it exact.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    if (error == 0 && reserve > 0) error = ::posix_fallocate(fd, 0, static_cast<off_t>(reserve));
    if (error == EOPNOTSUPP || error == EINVAL) error = 0;  // a file system without it: the space is not reserved
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return errorText(error);
    }
    path_ = path;
    temporary_ = temporary;
    handle_ = fd;
    return {};
}

std::string DraftFile::commit(std::string_view content) {
    if (handle_ < 0) return errorText(EBADF);
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    int error = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, content) && ::fsync(fd) == 0
                    ? 0
                    : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return errorText(error);
    }
    const std::string problem = placeAt(temporary_, path_);
    temporary_.clear();
    return problem;
}

void DraftFile::discard() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // the lock goes with the descriptor
    handle_ = -1;
    path_.clear();
}

HeldFile::Result HeldFile::create(const std::string& path, std::string_view content, std::string& problem) {
    release();
    // Made complete and held under a temporary name, then linked into place:
    // whoever sees the file sees it whole and held.
    std::string temporary;
    const int fd = createTemporary(path, temporary);
    if (fd < 0) {
        problem = errorText(errno);
        return Result::Failed;
    }
    int error =
        ::fchmod(fd, 0600) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, content) && ::fsync(fd) == 0
            ? 0
            : errno;
    if (error != 0) {
        ::close(fd);
        ::unlink(temporary.c_str());
        problem = errorText(error);
        return Result::Failed;
    }
    bool exists = false;
    problem = placeAt(temporary, path, &exists);
    if (!problem.empty()) {
        ::close(fd);
        return exists ? Result::Exists : Result::Failed;
    }
    handle_ = fd;
    path_ = path;
    return Result::Done;
}

HeldFile::Result HeldFile::take(const std::string& path, std::string& problem) {
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Result::Missing;
        problem = errorText(errno);
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return Result::Busy;
        problem = errorText(error);
        return Result::Failed;
    }
    // The holder may have removed it between the open and the lock.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        ::close(fd);
        return Result::Missing;
    }
    handle_ = fd;
    path_ = path;
    return Result::Done;
}

bool HeldFile::remove(std::string& problem) {
    if (handle_ < 0) {
        problem = errorText(EBADF);
        return false;
    }
    const bool removed = ::unlink(path_.c_str()) == 0;
    if (!removed)
        problem = errorText(errno);
    else
        syncFolder(path_);
    release();
    return removed;
}

std::string privateFileExposure(const std::string& path, std::string& fix) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    fix = "chmod 600 " + path;
    return std::string("its mode is ") + mode;
}

std::string nodeAccessProblem(const std::string& path, bool* denied) {
    const bool ok = ::access(path.c_str(), R_OK | W_OK) == 0;
    const int error = errno;
    if (denied) *denied = !ok && (error == EACCES || error == EPERM);
    return ok ? std::string() : errorText(error);
}

std::string accessHint() { return "install the udev rule 70-udiskapi.rules, or run as root"; }

std::string refusalHint(int error) {
    // The kernel filters the commands sent through a block node: the
    // device's own ones need CAP_SYS_RAWIO there, whatever the node's mode.
    if (error == EPERM) {
        return "through a block node (/dev/sdX) the kernel takes the device's own commands only from programs with "
               "CAP_SYS_RAWIO: use the disk's generic node /dev/sgN instead (udisk list shows it), or run as root";
    }
    return {};
}

namespace {
int g_document = -1;  // the real standard output, once reserved
}  // namespace

void reserveStandardOutput(bool discard) {
    std::fflush(stdout);
    if (g_document < 0) g_document = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_document < 0) return;
    const int target = discard ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
    if (target < 0) return;
    ::dup2(target, STDOUT_FILENO);
    if (discard) ::close(target);
}

bool writeDocument(std::string_view text) {
    std::fflush(stdout);
    const int fd = g_document >= 0 ? g_document : STDOUT_FILENO;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool validArgumentText(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, value = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            value = value << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (value < kLeast[extra] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
        i += extra + 1;
    }
    return true;
}

std::string argumentEncoding() { return "UTF-8"; }

std::vector<FoundDevice> findDevices() {
    const fs::path root = sysfsRoot();
    std::error_code ec;
    const fs::path rootReal = fs::canonical(root, ec);
    std::vector<FoundDevice> found;
    const fs::path generic = root / "class" / "scsi_generic";
    for (const std::string& name : sortedNames(generic)) {
        const fs::path scsi = fs::canonical(generic / name / "device", ec);
        if (ec) continue;
        // SCSI device, then its USB interface (a mass-storage one), then the USB device.
        std::optional<fs::path> interface = ancestorWith(scsi, rootReal, "bInterfaceClass");
        if (!interface || attribute(*interface / "bInterfaceClass") != kMassStorageClass) continue;
        std::optional<fs::path> usb = ancestorWith(interface->parent_path(), rootReal, "idVendor");
        if (!usb) continue;

        FoundDevice device;
        const std::string nodeName = deviceName(generic / name, name);
        device.node = "/dev/" + nodeName;
        device.unsafeNode = !sysfs::plainNodeName(nodeName);
        device.vendorId = hexId(attribute(*usb / "idVendor"));
        device.productId = hexId(attribute(*usb / "idProduct"));
        device.serialNumber = attribute(*usb / "serial");
        device.vendor = attribute(*usb / "manufacturer");
        device.product = attribute(*usb / "product");
        for (const std::string& disk : sortedNames(scsi / "block")) {
            const std::string blockName = deviceName(scsi / "block" / disk, disk);
            device.blockNode = "/dev/" + blockName;
            device.unsafeNode |= !sysfs::plainNodeName(blockName);
            // sysfs counts block sizes in 512-byte sectors, whatever the device's own size.
            const std::string size = attribute(scsi / "block" / disk / "size");
            char* end = nullptr;
            const unsigned long long sectors = std::strtoull(size.c_str(), &end, 10);
            if (!size.empty() && *end == '\0') device.sectors = sectors;
            break;
        }
        found.push_back(std::move(device));
    }
    return found;
}

// The SCSI device behind a node, found by the node's name below the sysfs
// root (sgN: class/scsi_generic, sdX: class/block), then its siblings on the
// same target: the one of type 5 (a CD-ROM unit) tells its block size.
std::optional<uint64_t> cdromUnitBytes(const std::string& node, std::string& why) {
    const fs::path root = sysfsRoot();
    const std::string name = fs::path(node).filename().string();
    std::error_code ec;
    fs::path scsi;
    for (const char* kind : {"scsi_generic", "block"}) {
        const fs::path candidate = fs::canonical(root / "class" / kind / name / "device", ec);
        if (!ec && fs::exists(candidate / "type", ec)) {
            scsi = candidate;
            break;
        }
    }
    if (scsi.empty()) {
        why = "the system shows no SCSI device behind " + node;
        return std::nullopt;
    }
    for (const std::string& sibling : sortedNames(scsi.parent_path())) {
        const fs::path unit = scsi.parent_path() / sibling;
        if (attribute(unit / "type") != "5") continue;
        for (const std::string& disk : sortedNames(unit / "block")) {
            const std::string size = attribute(unit / "block" / disk / "size");
            char* end = nullptr;
            const unsigned long long sectors = std::strtoull(size.c_str(), &end, 10);
            if (!size.empty() && *end == '\0') return sectors * 512ull;  // sysfs counts 512-byte sectors
        }
    }
    why = "the system shows no CD-ROM unit beside " + node;
    return std::nullopt;
}

std::string watchDevices(const std::function<void()>& ready, const std::function<bool()>& stop,
                         const std::function<void(const std::string& node, bool arrived)>& changed) {
    udev* context = udev_new();
    if (!context) return "the udev library could not start";
    // udevd's events come once it has made the node and set its rights; the
    // kernel's own where no udevd runs (a container, an initramfs).
    const bool daemon = ::access("/run/udev/control", F_OK) == 0;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, daemon ? "udev" : "kernel");
    std::string problem;
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "scsi_generic", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        problem = std::string("cannot receive the system's device events: ") + std::strerror(errno);
    } else {
        ready();
    }
    while (problem.empty() && !stop()) {
        pollfd events{udev_monitor_get_fd(monitor), POLLIN, 0};
        const int ready = ::poll(&events, 1, 250);
        if (ready < 0 && errno != EINTR)
            problem = std::string("cannot wait for device events: ") + std::strerror(errno);
        if (ready <= 0) continue;
        udev_device* device = udev_monitor_receive_device(monitor);
        if (!device) continue;
        const char* action = udev_device_get_action(device);
        const char* name = udev_device_get_property_value(device, "DEVNAME");
        std::string node = name ? name : "";
        if (!node.empty() && node.front() != '/') node = "/dev/" + node;
        if (action && !node.empty()) {
            if (std::strcmp(action, "add") == 0) changed(node, true);
            if (std::strcmp(action, "remove") == 0) changed(node, false);
        }
        udev_device_unref(device);
    }
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(context);
    return problem;
}

}  // namespace udisk::cli::os
