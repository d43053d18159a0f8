// SPDX-License-Identifier: Apache-2.0
// The volume requests of the Linux link on a disk's block node.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/block.h"
#include "platform/linux/sg_link.h"
#include "platform/mbr_table.h"

namespace udisk::platform::linux_sg {
namespace {

bool writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

bool SgLink::lock() {
    if (exclusive_ >= 0) return true;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    // Only a whole disk's block node carries the boot record and the layout.
    if (!S_ISBLK(st.st_mode)) {
        errno = EOPNOTSUPP;
        return false;
    }
    if (linux_block::isPartition(st.st_rdev) || path_.empty()) {
        errno = EINVAL;
        return false;
    }
    // The kernel refuses an exclusive open (EBUSY) while the disk or one of
    // its partitions is mounted or held exclusively by anyone.
    const int fd = ::open(path_.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat again;
    if (::fstat(fd, &again) != 0 || again.st_rdev != st.st_rdev) {
        ::close(fd);
        errno = ENODEV;  // the path names another device by now
        return false;
    }
    // Held until the unlock, it keeps udev's probes, which open the
    // partitions, from making the table's re-read fail with EBUSY.
    if (!linux_block::holdAgainstUdev(fd)) {
        ::close(fd);
        return false;
    }
    exclusive_ = fd;
    return true;
}

bool SgLink::unlock() {
    if (exclusive_ < 0) return true;
    const int fd = exclusive_;
    exclusive_ = -1;
    ::fsync(fd);
    return ::close(fd) == 0;
}

bool SgLink::volume(VolumeRequest request) {
    switch (request) {
        case VolumeRequest::Lock: return lock();
        case VolumeRequest::Dismount: {
            // Nothing to end: the library never unmounts; a mounted file
            // system of the disk refuses the dismount.
            struct stat st;
            if (::fstat(fd_, &st) != 0) return false;
            if (!S_ISBLK(st.st_mode)) {
                errno = EOPNOTSUPP;
                return false;
            }
            if (linux_block::mounted(st.st_rdev)) {
                errno = EBUSY;
                return false;
            }
            return true;
        }
        case VolumeRequest::Unlock: return unlock();
    }
    return false;
}

std::vector<std::string> SgLink::volumeUsers() {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode)) return {};
    // This link's own open of the disk is not a user of it.
    return linux_block::users(st.st_rdev, fd_);
}

bool SgLink::write(const uint8_t* data, uint32_t length) {
    const int fd = volumeFd();
    if (!writeAll(fd, data, length, position_) || ::fdatasync(fd) != 0) return false;
    position_ += length;
    return true;
}

bool SgLink::geometry(DiskGeometry& out) { return linux_block::geometry(volumeFd(), ioctl_, out); }

bool SgLink::diskLength(uint64_t& bytes) { return linux_block::length(volumeFd(), ioctl_, bytes); }

bool SgLink::setLayout(const PartitionLayout& layout) {
    const int fd = volumeFd();
    DiskGeometry geometry;
    uint64_t bytes = 0;
    if (!linux_block::geometry(fd, ioctl_, geometry) || !linux_block::length(fd, ioctl_, bytes)) return false;
    if (layout.startingOffset > bytes || layout.length > bytes - layout.startingOffset) {
        errno = EINVAL;  // a partition beyond the disk's end
        return false;
    }
    uint8_t record[mbr::kRecordSize];
    const ssize_t n = ::pread(fd, record, sizeof record, 0);
    if (n != static_cast<ssize_t>(sizeof record)) {
        if (n >= 0) errno = EIO;
        return false;
    }
    if (!mbr::encode(layout, geometry, record)) {
        errno = EINVAL;
        return false;
    }
    if (!writeAll(fd, record, sizeof record, 0) || ::fdatasync(fd) != 0) return false;
    return linux_block::rereadPartitions(fd, ioctl_);
}

}  // namespace udisk::platform::linux_sg
