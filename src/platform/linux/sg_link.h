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
    SgLink(int fd, IoctlFn ioctl, RescanCalls rescan = systemRescanCalls());
    ~SgLink() override;

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    // Rescans the device's logical units through sysfs and, on a block node,
    // re-reads its partition table. True when any of these was done; false
    // with errno set to the first refusal's reason otherwise.
    bool disk(DiskRequest request) override;
    bool close() override;

private:
    int fd_;
    IoctlFn ioctl_;
    RescanCalls rescan_;
};

// Opens a device node read-write; null with errno set on failure.
std::unique_ptr<Link> openNode(const char* path);

}  // namespace udisk::platform::linux_sg
