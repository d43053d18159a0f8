// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/block.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/sysfs_text.h"
#include "platform/mbr_table.h"

namespace udisk::platform::linux_block {
namespace {

// Answers questions about a Linux disk from sysfs attributes, from ioctls on an open descriptor
// and from /proc. Attribute files are read through attributeText, and partitions() turns a disk's
// sysfs directory into the list that the re-read, the mount check and the user report work from.
// Nothing is kept between calls, so a result describes the moment it was read.
constexpr uint32_t kUsualHeads = 255;
constexpr uint32_t kUsualSectorsPerTrack = 63;

std::optional<std::string> readLine(const std::string& path) {
    const std::string text = attributeText(path);
    if (text.empty()) return std::nullopt;
    return text.substr(0, text.find('\n'));
}

std::optional<uint64_t> readNumber(const std::string& path) {
    std::optional<std::string> line = readLine(path);
    if (!line) return std::nullopt;
    char* end = nullptr;
    // The C library never resets errno, so a value left by an earlier call would make a good
    // number look like an overflow.
    errno = 0;
    const unsigned long long value = std::strtoull(line->c_str(), &end, 10);
    if (errno != 0 || end == line->c_str()) return std::nullopt;
    return value;
}

std::optional<dev_t> readDevice(const std::string& path) {
    std::optional<std::string> line = readLine(path);
    unsigned maj = 0, min = 0;
    if (!line || std::sscanf(line->c_str(), "%u:%u", &maj, &min) != 2) return std::nullopt;
    return makedev(maj, min);
}

// DEVNAME of a sysfs uevent file: the node's name below /dev.
std::string deviceName(const std::string& directory) {
    std::istringstream in(attributeText(directory + "/uevent"));
    std::string line;
    while (std::getline(in, line)) {
        // A name that plainNodeName turns down becomes empty, and the callers then drop the node
        // instead of joining the name to /dev/.
        if (line.rfind("DEVNAME=", 0) == 0) return sysfs_text::plainNodeName(line.substr(8)) ? line.substr(8) : "";
    }
    return {};
}

// Partition types the kernel does not present as partitions of their own:
// extended containers and the protective entry of a GPT disk.
bool primaryDataPartition(uint8_t type) {
    return type != 0 && type != 0x05 && type != 0x0F && type != 0x85 && type != 0xEE;
}

}  // namespace

// Reads up to kAttributeBytes and cuts off the rest. A failed open gives the same empty string as
// an empty file, and a read error returns what had arrived before it.
std::string attributeText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text(sysfs_text::kAttributeBytes, '\0');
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

std::string sysfsDirectory(dev_t device, const std::string& sysfs) {
    return sysfs + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

bool isPartition(dev_t device) { return ::access((sysfsDirectory(device) + "/partition").c_str(), F_OK) == 0; }

// Picks the subdirectories that hold a readable partition number, in readdir order, which is not
// sorted. Start and size are in sysfs's 512-byte units whatever the disk's sector size, and 0 when
// unreadable. A disk directory that cannot be opened looks like a disk without partitions.
std::vector<Partition> partitions(dev_t disk, const std::string& sysfs) {
    std::vector<Partition> found;
    const std::string directory = sysfsDirectory(disk, sysfs);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string sub = directory + "/" + entry->d_name;
        std::optional<uint64_t> number = readNumber(sub + "/partition");
        if (!number) continue;
        std::optional<dev_t> device = readDevice(sub + "/dev");
        std::string name = deviceName(sub);
        if (!device || name.empty()) continue;
        Partition p;
        p.number = static_cast<unsigned>(*number);
        p.device = *device;
        p.node = "/dev/" + name;
        p.start = readNumber(sub + "/start").value_or(0);
        p.size = readNumber(sub + "/size").value_or(0);
        found.push_back(p);
    }
    ::closedir(dir);
    return found;
}

bool geometry(int fd, const linux_sg::IoctlFn& ioctl, DiskGeometry& out) {
    hd_geometry geo{};
    uint32_t heads = kUsualHeads, perTrack = kUsualSectorsPerTrack;
    if (ioctl(fd, HDIO_GETGEO, &geo) == 0) {
        // A zero here would make the divisor below zero, so the usual 255 heads and 63 sectors
        // stay, as they do for a driver without a geometry.
        if (geo.heads != 0 && geo.sectors != 0) {
            heads = geo.heads;
            perTrack = geo.sectors;
        }
    } else if (errno != ENOTTY && errno != EINVAL) {
        return false;  // the driver keeps a geometry but could not give it
    }
    int sectorSize = 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0) return false;
    if (!length(fd, ioctl, bytes)) return false;
    out.tracksPerCylinder = heads;
    out.sectorsPerTrack = perTrack;
    out.bytesPerSector = static_cast<uint32_t>(sectorSize);
    // Rounds down to whole cylinders: 8000000000 bytes at 255 x 63 x 512 = 8225280 bytes per
    // cylinder give 972. A disk smaller than one cylinder gets 0, and buildLayout then returns
    // false because the partition's length comes out as 0.
    out.cylinders = bytes / (uint64_t{heads} * perTrack * static_cast<uint32_t>(sectorSize));
    return true;
}

bool length(int fd, const linux_sg::IoctlFn& ioctl, uint64_t& bytes) { return ioctl(fd, BLKGETSIZE64, &bytes) == 0; }

bool rereadPartitions(int fd, const linux_sg::IoctlFn& ioctl) {
    if (ioctl(fd, BLKRRPART, nullptr) != 0) return false;
    struct stat st;
    int sectorSize = 0;
    uint8_t record[mbr::kRecordSize];
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKSSZGET, &sectorSize) != 0 || sectorSize <= 0 ||
        ::pread(fd, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record)) {
        return true;  // the table was read again; nothing to add
    }
    // Taken after the kernel's own re-read, so the loop adds just what the kernel left out; it
    // would refuse to add a partition that already exists.
    const std::vector<Partition> known = partitions(st.st_rdev);
    const auto entries = mbr::decode(record);
    for (size_t i = 0; i < entries.size(); ++i) {
        const mbr::Entry& e = entries[i];
        if (!primaryDataPartition(e.type) || e.sectors == 0) continue;
        bool present = false;
        for (const Partition& p : known) present |= p.number == i + 1;
        if (present) continue;
        blkpg_partition part{};
        // BLKPG wants bytes: start sector 128 with 512-byte sectors becomes 65536. The cast comes
        // first so that the product is formed in 64 bits.
        part.start = static_cast<long long>(e.start) * sectorSize;
        part.length = static_cast<long long>(e.sectors) * sectorSize;
        part.pno = static_cast<int>(i + 1);
        blkpg_ioctl_arg arg{};
        arg.op = BLKPG_ADD_PARTITION;
        arg.datalen = sizeof part;
        arg.data = &part;
        if (ioctl(fd, BLKPG, &arg) != 0) return false;
    }
    return true;
}

// udev skips probing a disk while another process holds an exclusive flock on its node. The lock
// belongs to the open file, so it lasts until that is closed or unlocked. A held lock is tried 101
// times with 100 waits of 20 ms between, about 2 seconds; whatever the cause, failure leaves EBUSY
// in errno.
bool holdAgainstUdev(int fd) {
    constexpr int kAttempts = 100;
    constexpr uint32_t kWaitMs = 20;
    for (int attempt = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++attempt) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt >= kAttempts) {
            errno = EBUSY;
            return false;
        }
        services().sleep(kWaitMs);
    }
    return true;
}

// Compares device numbers, not paths, so a mount made through another name of the node still
// matches. An unreadable mountinfo counts as not mounted.
bool mounted(dev_t disk) {
    std::vector<dev_t> devices{disk};
    for (const Partition& p : partitions(disk)) devices.push_back(p.device);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // mount id, parent id, major:minor, ...
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        unsigned maj = 0, min = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) != 2) continue;
        for (dev_t d : devices) {
            if (major(d) == maj && minor(d) == min) return true;
        }
    }
    return false;
}

namespace {

// Later lines are dropped, so mounts, gathered first, take precedence over holders, and holders
// over open descriptors.
constexpr size_t kMostUsers = 8;

// A mount point as mountinfo escapes it (\040 for a space, and so on).
std::string unescaped(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // For \040 the digits give 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three
        // octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

struct Node {
    dev_t device;
    std::string path;
};

std::vector<std::string> names(const std::string& directory) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') found.push_back(entry->d_name);
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// Matches mounts by device number and open descriptors by node path, which is why a node carries
// both. A /proc directory that cannot be listed, because the process has ended or belongs to
// another user, adds nothing, so an empty result does not prove the disk is unused.
std::vector<std::string> users(dev_t disk, int ownFd) {
    std::vector<Node> nodes;
    const std::string diskName = deviceName(sysfsDirectory(disk));
    if (!diskName.empty()) nodes.push_back({disk, "/dev/" + diskName});
    for (const Partition& p : partitions(disk)) nodes.push_back({p.device, p.node});
    std::vector<std::string> found;
    auto add = [&](std::string line) {
        if (found.size() < kMostUsers) found.push_back(std::move(line));
    };

    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        fields >> id >> parent >> numbers >> root >> point;
        unsigned maj = 0, min = 0;
        if (std::sscanf(numbers.c_str(), "%u:%u", &maj, &min) != 2) continue;
        for (const Node& n : nodes) {
            if (major(n.device) == maj && minor(n.device) == min) add(n.path + " is mounted on " + unescaped(point));
        }
    }
    for (const Node& n : nodes) {
        // A file system on a device-mapper volume is mounted under the mapper's own number, so the
        // mount search above does not find it; the holder shows the link.
        for (const std::string& holder : names(sysfsDirectory(n.device) + "/holders")) {
            const std::optional<std::string> mapped = readLine("/sys/block/" + holder + "/dm/name");
            add(n.path + " is held by " + (mapped ? "device-mapper " + *mapped : holder));
        }
    }
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : names("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fds = "/proc/" + pid + "/fd";
        for (const std::string& fd : names(fds)) {
            // Leaves out just the caller's own descriptor; another one open in this same process
            // is still reported.
            if (pid == self && fd == std::to_string(ownFd)) continue;
            char target[PATH_MAX];
            // readlink adds no terminator, so one byte is kept free for it.
            const ssize_t n = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const Node& node : nodes) {
                if (node.path != target) continue;
                const std::string command = readLine("/proc/" + pid + "/comm").value_or("?");
                add(node.path + " is open in process " + pid + " (" + command + ")");
            }
        }
    }
    return found;
}

}  // namespace udisk::platform::linux_block
