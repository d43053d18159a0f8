// SPDX-License-Identifier: Apache-2.0
#include "platform/virtual/virtual_link.h"

#include <cerrno>

#include "platform/virtual/directory_storage.h"

namespace udisk::platform {
namespace {

#ifdef _WIN32
constexpr uint32_t kDeviceGoneError = 55;   // ERROR_DEV_NOT_EXIST
constexpr uint32_t kInvalidPathError = 13;  // ERROR_INVALID_DATA
#else
constexpr uint32_t kDeviceGoneError = ENODEV;
constexpr uint32_t kInvalidPathError = EINVAL;
#endif

}  // namespace

VirtualLink::VirtualLink(std::unique_ptr<emulator::Device> device, std::string directory,
                         std::shared_ptr<DeviceLock> claim)
    : device_(std::move(device)), directory_(std::move(directory)), claim_(std::move(claim)) {}

// Maps how the device took a request to a bool and the last error. True only means the request was
// delivered: the device may still have answered with a failing status, so callers that care must
// read outcome.status themselves.
bool VirtualLink::settle(const emulator::Outcome& outcome) {
    switch (outcome.kind) {
        case emulator::Outcome::Kind::Delivered: return true;
        case emulator::Outcome::Kind::SystemRefused:
            // The device's own files refused: which file, and what was done with it.
            if (!outcome.detail.empty()) note("virtual device " + directory_ + ": " + outcome.detail);
            services().setLastError(outcome.error);
            return false;
        case emulator::Outcome::Kind::Gone: services().setLastError(kDeviceGoneError); return false;
    }
    return false;
}

// Runs one SCSI command on the device. The data buffer is handed over by pointer, not copied here,
// and scsiStatus is written only when the command was delivered.
bool VirtualLink::execute(ScsiRequest& request) {
    emulator::Command command;
    command.cdb = request.cdb;
    command.direction = request.direction;
    command.data = request.data;
    command.length = request.length;
    // The storage's error can outlive the request that caused it, so the counter tells whether
    // this command added one. With 3 failures before and 3 after, error().held is an old answer
    // and is ignored; with 4 after, it belongs to this command.
    const uint64_t failures = device_->storage().failures();
    emulator::Outcome outcome = device_->execute(command);
    // Tested ahead of settle(), which would write a note and leave deviceHeld unset.
    if (outcome.kind == emulator::Outcome::Kind::SystemRefused && device_->storage().failures() > failures &&
        device_->storage().error().held) {
        // Another operation kept the device for the whole wait: as a claim that timed out.
        request.deviceHeld = true;
        services().setLastError(outcome.error);
        return false;
    }
    if (!settle(outcome)) return false;
    // A delivered command can carry a detail too; it is noted without failing the request.
    if (!outcome.detail.empty()) note("virtual device " + directory_ + ": " + outcome.detail);
    request.scsiStatus = outcome.status;
    return true;
}

bool VirtualLink::flush() { return settle(device_->diskRequest(emulator::HostRequest::Flush)); }

bool VirtualLink::close() {
    if (device_->close()) return true;
    services().setLastError(device_->storage().error().code);
    return false;
}

bool VirtualLink::disk(DiskRequest request) {
    if (request != DiskRequest::UpdateProperties) return false;
    emulator::Outcome outcome = device_->diskRequest(emulator::HostRequest::UpdateProperties);
    // The status is compared only after settle() has confirmed delivery.
    return settle(outcome) && outcome.status == emulator::kGood;
}

// Opens the storage first, then the device on top of it. Each failure returns null with the last
// error set.
std::unique_ptr<Link> openVirtual(const std::string& directory) {
    if (directory.empty()) {
        services().setLastError(kInvalidPathError);
        return nullptr;
    }
    std::vector<std::string> warnings;
    emulator::StorageError failure;
    std::shared_ptr<DeviceLock> claim;
    std::unique_ptr<emulator::Storage> storage = openDirectoryStorage(directory, warnings, failure, &claim);
    // Noted before the null check, since a refused open can have gathered warnings too.
    for (const std::string& warning : warnings) note(warning);
    if (!storage) {
        note("virtual device " + directory + ": " + failure.text);
        services().setLastError(failure.code);
        return nullptr;
    }
    std::string error;
    uint32_t code = 0;
    // The device takes over the storage here, so a failure is reported through `error` and `code`.
    std::unique_ptr<emulator::Device> device = emulator::Device::open(std::move(storage), &error, &code);
    if (!device) {
        note("virtual device " + directory + ": " + error);
        services().setLastError(code);
        return nullptr;
    }
    // The link keeps the claim for deviceLock(); a null one makes claimsEachRequest() false.
    return std::make_unique<VirtualLink>(std::move(device), directory, std::move(claim));
}

}  // namespace udisk::platform
