// SPDX-License-Identifier: Apache-2.0
// The virtual device behind a "virtual:<directory>" path.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "emulator/firmware.h"
#include "platform/platform.h"

namespace udisk::platform {

class VirtualLink : public Link {
public:
    // `directory`: where the device is kept, for the notes of its refusals;
    // `claim`: the device's lock for operations of several requests.
    VirtualLink(std::unique_ptr<emulator::Device> device, std::string directory,
                std::shared_ptr<DeviceLock> claim = nullptr);

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    // Flushes the image files; false when the system refused.
    bool close() override;
    uint32_t sleepLength(uint32_t milliseconds) override { return device_->sleepLength(milliseconds); }
    std::shared_ptr<DeviceLock> deviceLock() override { return claim_; }
    // The device's lock is its steps' lock (device.lock), which they wait for at most kDeviceWaitMs.
    bool claimsEachRequest() const override { return claim_ != nullptr; }

    emulator::Device& device() { return *device_; }

    // The volume requests on the device's volume image (virtual_volume.cpp).
    bool volume(VolumeRequest request) override;
    bool write(const uint8_t* data, uint32_t length) override;
    bool geometry(DiskGeometry& out) override;
    bool diskLength(uint64_t& bytes) override;
    bool setLayout(const PartitionLayout& layout) override;

private:
    bool settle(const emulator::Outcome& outcome);
    bool volumeRequest(emulator::HostRequest request, const std::function<bool(emulator::Device&)>& action);
    std::unique_ptr<emulator::Device> device_;
    std::string directory_;
    std::shared_ptr<DeviceLock> claim_;
    uint64_t position_ = 0;  // of the volume image, for write()
};

}  // namespace udisk::platform
