// SPDX-License-Identifier: Apache-2.0
// Block devices on Linux: the whole disk, its partitions as sysfs lists them,
// its geometry, and the kernel's view of its partition table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sg_link.h"
#include "platform/platform.h"

namespace udisk::platform::linux_block {

struct Partition {
    unsigned number = 0;
    dev_t device = 0;
    std::string node;    // "/dev/<name>"
    uint64_t start = 0;  // in 512-byte units, as sysfs counts
    uint64_t size = 0;   // in 512-byte units
};

// The sysfs directory of a block device ("/sys/dev/block/M:m").
std::string sysfsDirectory(dev_t device, const std::string& sysfs = "/sys");
// A sysfs attribute's text, at most sysfs_text::kAttributeBytes of it;
// empty when it cannot be read.
std::string attributeText(const std::string& path);
// True when the block device is a partition rather than a whole disk.
bool isPartition(dev_t device);
// The partitions the kernel knows of a whole disk, from the sysfs tree at
// `sysfs` (tests give a tree of their own). Attributes are read up to a
// bound; a partition whose node name is not a plain name below /dev is left out.
std::vector<Partition> partitions(dev_t disk, const std::string& sysfs = "/sys");

// The disk's geometry: heads and sectors per track from HDIO_GETGEO, or the
// usual 255 heads and 63 sectors when the driver keeps none (loop devices);
// the logical sector size (BLKSSZGET); cylinders from the disk's length
// (BLKGETSIZE64), which HDIO_GETGEO cannot hold.
bool geometry(int fd, const linux_sg::IoctlFn& ioctl, DiskGeometry& out);
bool length(int fd, const linux_sg::IoctlFn& ioctl, uint64_t& bytes);

// Asks the kernel to read the disk's partition table again (BLKRRPART).
// A kernel that reads no MBR tables itself is then told the primary
// partitions of the boot record through BLKPG, as partx does.
bool rereadPartitions(int fd, const linux_sg::IoctlFn& ioctl);

// Takes the BSD lock udev honours on the disk open at `fd`: udev holds it
// shared while it probes the disk or its partitions, and exclusively while
// it re-reads the table of a disk that someone closed after writing (the
// partitions are gone meanwhile); it leaves a disk alone while another
// holds it exclusively. Waits up to 2 s for udev; false with errno EBUSY
// when it could not be taken. Closing `fd` lets it go.
bool holdAgainstUdev(int fd);

// True when a file system of the disk or of one of its partitions is mounted.
bool mounted(dev_t disk);

// Who uses the disk or one of its partitions, as the system tells: mounts
// (mountinfo), holders (sysfs: device-mapper, md) and processes that have
// them open (/proc, as far as this user may look), at most a few of each.
// `ownFd`, a descriptor of this process on the disk, is left out.
std::vector<std::string> users(dev_t disk, int ownFd);

}  // namespace udisk::platform::linux_block
