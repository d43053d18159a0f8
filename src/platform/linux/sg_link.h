// SPDX-License-Identifier: Apache-2.0
// Linux pass-through link: SG_IO on /dev/sg* or /dev/sd*.
#pragma once

#include <scsi/sg.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace udisk::platform::linux_sg {

// ioctl as the link calls it; tests substitute their own.
using IoctlFn = std::function<int(int fd, unsigned long request, void* argument)>;

// A logical unit of the node's SCSI target (the device's units: the public
// disk, the encrypted partition).
struct UnitInfo {
    std::string address;    // "H:C:T:L"
    std::string blockNode;  // "/dev/sdX" of its disk; empty when it has none
    dev_t blockDevice = 0;
};

// What a node is, for the rescan after login and logout.
struct NodeInfo {
    bool block = false;           // a block node (/dev/sdX), whose partition table can be re-read
    dev_t device = 0;             // the node's own device number
    std::string address;          // "H:C:T:L" of its SCSI device; empty when there is none
    std::vector<UnitInfo> units;  // every unit of its target, its own included
};

// The system calls of the rescan besides ioctl; tests substitute their own.
// Each returns false with errno set when the system refuses.
struct RescanCalls {
    std::function<bool(int fd, NodeInfo& node)> describe;
    std::function<bool(const std::string& path, const std::string& text)> write;
    // Opens a unit's block node for reading and closes it again: the kernel
    // looks at a removable unit's medium when its node is opened and reads
    // its size and partitions again when the medium changed, for any user
    // who may open the node.
    std::function<bool(const UnitInfo& unit)> look;
};
RescanCalls systemRescanCalls();
// Every logical unit of the target the SCSI device `address` ("H:C:T:L")
// belongs to, from the sysfs tree at `sysfs`. A disk whose node name is not
// a plain name below /dev, or whose number cannot be read, is left out.
std::vector<UnitInfo> targetUnits(const std::string& address, const std::string& sysfs = "/sys");

// Fills an sg_io_hdr for the request (the header points into `request`).
void encode(ScsiRequest& request, sg_io_hdr_t& header);

// Reads the outcome of a completed SG_IO: true when delivered (the SCSI
// status is stored in the request); false with errno set for a host or
// driver error.
bool decode(const sg_io_hdr_t& header, ScsiRequest& request);

class SgLink : public Link {
public:
    // `path` names the node of `fd`; the volume requests open it again.
    // `lock`: the device's lock (linux_lock::nodeLock), null for none.
    SgLink(int fd, IoctlFn ioctl, RescanCalls rescan = systemRescanCalls(), std::string path = {},
           std::shared_ptr<DeviceLock> lock = nullptr);
    ~SgLink() override;

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    // Rescans the logical units of the device's target through sysfs (root's),
    // on a block node re-reads its partition table (root's), and opens the
    // block nodes of the other units, which makes the kernel look at their
    // media (anyone's who may open them). True when any of these was done;
    // false with errno set to the first refusal's reason otherwise.
    bool disk(DiskRequest request) override;
    bool close() override;
    std::shared_ptr<DeviceLock> deviceLock() override { return lock_; }

    // The volume requests on a disk's block node (block_volume.cpp): the lock
    // is an exclusive open of the whole disk, which the kernel refuses while
    // the disk or one of its partitions is mounted or held; writes, the layout
    // and re-reading the table go through that open while it lasts.
    bool volume(VolumeRequest request) override;
    bool write(const uint8_t* data, uint32_t length) override;
    bool geometry(DiskGeometry& out) override;
    bool diskLength(uint64_t& bytes) override;
    bool setLayout(const PartitionLayout& layout) override;
    std::vector<std::string> volumeUsers() override;
    int descriptor() const { return fd_; }

private:
    int volumeFd() const { return exclusive_ >= 0 ? exclusive_ : fd_; }
    bool lock();
    bool unlock();

    int fd_;
    IoctlFn ioctl_;
    RescanCalls rescan_;
    std::string path_;
    std::shared_ptr<DeviceLock> lock_;
    int exclusive_ = -1;     // the exclusive open while the volume is locked
    uint64_t position_ = 0;  // for write()
};

// Opens a device node read-write; null with errno set on failure.
std::unique_ptr<Link> openNode(const char* path);
// The same with the link's ioctl replaced (tests answer SG_IO themselves).
std::unique_ptr<Link> openNode(const char* path, IoctlFn ioctl);

}  // namespace udisk::platform::linux_sg
