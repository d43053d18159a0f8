// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/sg_link.h"

#include "common/sysfs_text.h"
#include "platform/linux/block.h"
#include "platform/linux/device_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace udisk::platform::linux_sg {
namespace {
constexpr unsigned kDriverSense = 0x08;  // driver_status: sense data is valid
constexpr unsigned kDidTimeOut = 0x03;   // host_status: the command timed out
}  // namespace

void encode(ScsiRequest& request, sg_io_hdr_t& header) {
    std::memset(&header, 0, sizeof header);
    header.interface_id = 'S';
    if (request.length == 0) {
        header.dxfer_direction = SG_DXFER_NONE;
    } else {
        header.dxfer_direction = request.direction == protocol::Direction::ToHost ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    }
    header.cmd_len = request.cdbLength;
    header.cmdp = request.cdb;
    header.mx_sb_len = request.senseLength <= sizeof request.sense ? request.senseLength : sizeof request.sense;
    header.sbp = request.sense;
    header.dxfer_len = request.length;
    header.dxferp = request.length ? request.data : nullptr;
    header.timeout = request.timeoutSeconds * 1000;  // milliseconds
}

bool decode(const sg_io_hdr_t& header, ScsiRequest& request) {
    // Sense data alone is the device's business; anything else the host
    // adapter or driver reports is a refusal of the request.
    const unsigned driverError = header.driver_status & ~kDriverSense;
    if (header.host_status != 0 || (driverError != 0 && header.status == 0)) {
        errno = header.host_status == kDidTimeOut ? ETIMEDOUT : EIO;
        return false;
    }
    request.scsiStatus = header.status;
    request.senseReturned = header.sb_len_wr <= sizeof request.sense ? header.sb_len_wr : sizeof request.sense;
    return true;
}

SgLink::SgLink(int fd, IoctlFn ioctl, RescanCalls rescan, std::string path, std::shared_ptr<DeviceLock> lock)
    : fd_(fd), ioctl_(std::move(ioctl)), rescan_(std::move(rescan)), path_(std::move(path)), lock_(std::move(lock)) {}

SgLink::~SgLink() {
    if (exclusive_ >= 0) ::close(exclusive_);
    if (fd_ >= 0) ::close(fd_);
}

bool SgLink::execute(ScsiRequest& request) {
    sg_io_hdr_t header;
    encode(request, header);
    if (ioctl_(fd_, SG_IO, &header) < 0) return false;  // errno says why
    return decode(header, request);
}

bool SgLink::flush() { return ::fsync(fd_) == 0 || errno == EINVAL || errno == EROFS; }

namespace {

// The target of a sysfs link; empty when there is none.
std::string linkTarget(const std::string& link) {
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    return target;
}

std::string lastPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The disk of a SCSI unit's sysfs directory: its block node and number.
void unitDisk(const std::string& unitDirectory, UnitInfo& unit) {
    DIR* dir = ::opendir((unitDirectory + "/block").c_str());
    if (!dir) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned maj = 0, min = 0;
        if (sysfs_text::plainNodeName(name) &&
            std::sscanf(linux_block::attributeText(unitDirectory + "/block/" + name + "/dev").c_str(), "%u:%u", &maj,
                        &min) == 2) {
            unit.blockNode = "/dev/" + name;
            unit.blockDevice = makedev(maj, min);
        }
        break;
    }
    ::closedir(dir);
}

}  // namespace

std::vector<UnitInfo> targetUnits(const std::string& address, const std::string& sysfs) {
    std::vector<UnitInfo> units;
    const size_t lastColon = address.rfind(':');
    if (lastColon == std::string::npos) return units;
    const std::string target = address.substr(0, lastColon + 1);  // "H:C:T:"
    DIR* dir = ::opendir((sysfs + "/class/scsi_device").c_str());
    if (!dir) return units;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(target, 0) != 0 || name.find('/') != std::string::npos) continue;
        UnitInfo unit;
        unit.address = name;
        unitDisk(sysfs + "/class/scsi_device/" + name + "/device", unit);
        units.push_back(unit);
    }
    ::closedir(dir);
    std::sort(units.begin(), units.end(), [](const UnitInfo& a, const UnitInfo& b) { return a.address < b.address; });
    return units;
}

namespace {

bool describeNode(int fd, NodeInfo& node) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    node.block = S_ISBLK(st.st_mode);
    node.device = st.st_rdev;
    const std::string kind = node.block ? "block" : "char";
    node.address = lastPart(linkTarget("/sys/dev/" + kind + "/" + std::to_string(major(st.st_rdev)) + ":" +
                                       std::to_string(minor(st.st_rdev)) + "/device"));
    unsigned h = 0, c = 0, t = 0, l = 0;
    if (std::sscanf(node.address.c_str(), "%u:%u:%u:%u", &h, &c, &t, &l) != 4) node.address.clear();
    node.units = node.address.empty() ? std::vector<UnitInfo>{} : targetUnits(node.address);
    return true;
}

// Writes the whole text; the errno of a refused open, write or close is kept.
bool writeSysfs(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    errno = 0;
    int error = 0;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0) error = errno;
    errno = error;
    return error == 0;
}

bool lookAtUnit(const UnitInfo& unit) {
    // The node must still be the unit's disk: anything else is closed unused.
    const int fd = ::open(unit.blockNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    const bool same = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == unit.blockDevice;
    ::close(fd);
    if (!same) errno = ENODEV;
    return same;
}

}  // namespace

RescanCalls systemRescanCalls() { return RescanCalls{describeNode, writeSysfs, lookAtUnit}; }

bool SgLink::disk(DiskRequest request) {
    if (request != DiskRequest::UpdateProperties) {
        errno = EINVAL;
        return false;
    }
    NodeInfo node;
    if (!rescan_.describe(fd_, node)) return false;  // errno says why
    // The encrypted unit appears or goes after login and logout. It is a
    // unit of its own beside the one this node belongs to: every unit of
    // the target is rescanned, then the node's own partition table re-read.
    bool done = false;
    int refusal = 0;  // the first refusal's reason: usually missing rights
    auto outcome = [&](bool ok) {
        if (ok) {
            done = true;
        } else if (refusal == 0) {
            refusal = errno != 0 ? errno : EIO;
        }
    };
    unsigned host = 0, channel = 0, target = 0, lun = 0;
    if (std::sscanf(node.address.c_str(), "%u:%u:%u:%u", &host, &channel, &target, &lun) == 4) {
        outcome(rescan_.write("/sys/class/scsi_host/host" + std::to_string(host) + "/scan",
                              std::to_string(channel) + " " + std::to_string(target) + " -"));
        bool own = false;
        for (const UnitInfo& unit : node.units) {
            own |= unit.address == node.address;
            outcome(rescan_.write("/sys/class/scsi_device/" + unit.address + "/device/rescan", "1"));
        }
        if (!own) outcome(rescan_.write("/sys/class/scsi_device/" + node.address + "/device/rescan", "1"));
    }
    if (node.block) {
        // A table still in use stays as it is; that is not a refusal. While
        // the volume is locked, only its exclusive open may re-read it.
        errno = 0;
        outcome(linux_block::rereadPartitions(volumeFd(), ioctl_) || errno == EBUSY);
    }
    // What needs no privilege: the kernel looks at the other units' media
    // when their nodes are opened.
    for (const UnitInfo& unit : node.units) {
        if (unit.blockNode.empty() || (node.block && unit.blockDevice == node.device)) continue;
        errno = 0;
        outcome(rescan_.look && rescan_.look(unit));
    }
    if (done) return true;
    // Neither a SCSI device nor a block node: there is nothing to rescan.
    errno = refusal != 0 ? refusal : ENOTSUP;
    return false;
}

bool SgLink::close() {
    unlock();
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

namespace {

// The open's notes for the trace: why a node could not be opened, or that it
// takes no SCSI commands (a disk of another kind, a file), which the first
// command would otherwise only report as a refused request.
void noteRefusedOpen(const char* path, int error) {
    note(std::string("cannot open ") + path + ": " + std::strerror(error));
}

void noteNotScsi(int fd, const char* path, const IoctlFn& ioctl) {
    int version = 0;
    if (ioctl(fd, SG_GET_VERSION_NUM, &version) == 0) return;
    const int error = errno;
    note(std::string(path) + " is not a SCSI device: the system carries no SCSI commands to it (" +
         std::strerror(error) + ")");
    noteOpenProblem(OpenProblem::NotScsi);
    errno = error;
}

}  // namespace

std::unique_ptr<Link> openNode(const char* path) {
    const IoctlFn ioctl = [](int f, unsigned long r, void* a) { return ::ioctl(f, r, a); };
    std::unique_ptr<Link> link = openNode(path, ioctl);
    if (link) noteNotScsi(static_cast<SgLink&>(*link).descriptor(), path, ioctl);
    return link;
}

std::unique_ptr<Link> openNode(const char* path, IoctlFn ioctl) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        noteRefusedOpen(path, error);
        errno = error;
        return nullptr;
    }
    return std::make_unique<SgLink>(fd, std::move(ioctl), systemRescanCalls(), path, linux_lock::nodeLock(fd));
}

}  // namespace udisk::platform::linux_sg
