// Linux pass-through link: SG_IO on /dev/sg* or /dev/sd*.
#pragma once

#include <scsi/sg.h>

#include <functional>
#include <string>

#include "platform/platform.h"

namespace udisk::platform::linux_sg {

// ioctl as the link calls it; tests substitute their own.
using IoctlFn = std::function<int(int fd, unsigned long request, void* argument)>;

// What a node is, for the rescan after login and logout.
struct NodeInfo {
    bool block = false;   // a block node (/dev/sdX), whose partition table can be re-read
    std::string address;  // "H:C:T:L" of its SCSI device; empty when there is none
};

// The system calls of the rescan besides ioctl; tests substitute their own.
// Each returns false with errno set when the system refuses.
struct RescanCalls {
    std::function<bool(int fd, NodeInfo& node)> describe;
    std::function<bool(const std::string& path, const std::string& text)> write;
};
RescanCalls systemRescanCalls();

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
    // Rescans the device's logical units through sysfs and, on a block node,
    // re-reads its partition table. True when any of these was done; false
    // with errno set to the first refusal's reason otherwise.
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
