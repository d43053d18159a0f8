#include "platform/linux/sg_link.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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
        header.dxfer_direction = request.direction == Direction::In ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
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
    return true;
}

SgLink::SgLink(int fd, IoctlFn ioctl) : fd_(fd), ioctl_(std::move(ioctl)) {}

SgLink::~SgLink() {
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

// "H:C:T:L" of the SCSI device behind a node, from sysfs.
std::string scsiAddress(const struct stat& st) {
    std::string kind = S_ISBLK(st.st_mode) ? "block" : "char";
    std::string link = "/sys/dev/" + kind + "/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)) + "/device";
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

bool writeSysfs(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

bool SgLink::disk(DiskRequest request) {
    if (request != DiskRequest::UpdateProperties) return false;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    // The encrypted unit appears or goes after login and logout: rescan the
    // target's logical units, then the node's own partition table.
    bool done = false;
    std::string address = scsiAddress(st);
    unsigned host = 0, channel = 0, target = 0, lun = 0;
    if (std::sscanf(address.c_str(), "%u:%u:%u:%u", &host, &channel, &target, &lun) == 4) {
        done |= writeSysfs("/sys/class/scsi_host/host" + std::to_string(host) + "/scan",
                           std::to_string(channel) + " " + std::to_string(target) + " -");
        done |= writeSysfs("/sys/class/scsi_device/" + address + "/device/rescan", "1");
    }
    if (S_ISBLK(st.st_mode)) {
        // A table still in use stays as it is; that is not a refusal.
        if (ioctl_(fd_, BLKRRPART, nullptr) == 0 || errno == EBUSY) done = true;
    }
    if (!done && errno == 0) errno = EIO;
    return done;
}

bool SgLink::close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

std::unique_ptr<Link> openNode(const char* path) {
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_unique<SgLink>(fd, [](int f, unsigned long r, void* a) { return ::ioctl(f, r, a); });
}

}  // namespace udisk::platform::linux_sg
