// Linux pass-through link: SG_IO on /dev/sg* or /dev/sd*.
#pragma once

#include <scsi/sg.h>

#include <functional>

#include "platform/platform.h"

namespace udisk::platform::linux_sg {

// ioctl as the link calls it; tests substitute their own.
using IoctlFn = std::function<int(int fd, unsigned long request, void* argument)>;

// Fills an sg_io_hdr for the request (the header points into `request`).
void encode(ScsiRequest& request, sg_io_hdr_t& header);

// Reads the outcome of a completed SG_IO: true when delivered (the SCSI
// status is stored in the request); false with errno set for a host or
// driver error.
bool decode(const sg_io_hdr_t& header, ScsiRequest& request);

class SgLink : public Link {
public:
    SgLink(int fd, IoctlFn ioctl);
    ~SgLink() override;

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    bool close() override;

private:
    int fd_;
    IoctlFn ioctl_;
};

// Opens a device node read-write; null with errno set on failure.
std::unique_ptr<Link> openNode(const char* path);

}  // namespace udisk::platform::linux_sg
