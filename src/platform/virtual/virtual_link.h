// The virtual device behind a "virtual:<directory>" path.
#pragma once

#include <memory>
#include <string>

#include "emulator/firmware.h"
#include "platform/platform.h"

namespace udisk::platform {

class VirtualLink : public Link {
public:
    explicit VirtualLink(std::unique_ptr<emulator::Device> device);

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    // Flushes the image files; false when the system refused.
    bool close() override;
    uint32_t sleepLength(uint32_t milliseconds) override { return device_->sleepLength(milliseconds); }

    emulator::Device& device() { return *device_; }

private:
    bool settle(const emulator::Outcome& outcome);
    std::unique_ptr<emulator::Device> device_;
};

}  // namespace udisk::platform
