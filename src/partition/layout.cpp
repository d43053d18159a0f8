// SPDX-License-Identifier: Apache-2.0
// The layout writer: a fresh boot record and a one-partition layout for the
// volume, through the volume requests of its link.
#include <algorithm>
#include <cstring>

#include "common/unicode.h"
#include "partition/volume.h"
#include "transport/claim.h"
#include "transport/console.h"
#include "transport/handles.h"
#include "transport/trace.h"
#include "transport/transfer.h"

namespace udisk::partition {

const uint8_t kBootCode[kBootCodeSize] = {
#include "partition/boot/mbr_boot.inc"
};

void buildBootRecord(uint32_t signature, uint8_t (&record)[kBootRecordSize]) {
    std::memset(record, 0, sizeof record);
    std::memcpy(record, kBootCode, sizeof kBootCode);
    protocol::writeLe(record + kSignatureOffset, signature);
    record[510] = 0x55;
    record[511] = 0xAA;
}

bool buildLayout(const platform::DiskGeometry& geometry, uint64_t diskLength, uint32_t signature,
                 platform::PartitionLayout& layout) {
    const uint64_t start = uint64_t{kPartitionStartSector} * geometry.bytesPerSector;
    const uint64_t cylinderBytes =
        uint64_t{geometry.tracksPerCylinder} * geometry.sectorsPerTrack * geometry.bytesPerSector;
    if (cylinderBytes == 0 || diskLength <= start) return false;
    // The geometry's size counts from the start of the disk; the partition
    // begins at sector 128, so it must stop at the disk's end.
    const uint64_t geometryBytes = geometry.cylinders * cylinderBytes;
    layout = platform::PartitionLayout{};
    layout.signature = signature;
    layout.startingOffset = start;
    layout.length = std::min(geometryBytes, diskLength - start);
    layout.number = 1;
    layout.type = kPartitionType;
    layout.bootIndicator = false;
    layout.recognized = true;
    layout.rewrite = true;
    layout.hiddenSectors = geometry.sectorsPerTrack;
    return layout.length > 0;
}

void Pace::follow(DeviceHandle handle) {
    if (std::shared_ptr<platform::Link> link = transport::isInvalid(handle) ? nullptr : transport::lookup(handle)) {
        link_ = std::move(link);
    }
}

void Pace::sleep(uint32_t milliseconds) const {
    platform::services().sleep(link_ ? link_->sleepLength(milliseconds) : milliseconds);
}

namespace {

std::shared_ptr<platform::Link> linkOf(DeviceHandle volume) {
    return transport::isInvalid(volume) ? nullptr : transport::lookup(volume);
}

// Writes the boot record, again after a pause while the system reports a wrong disk.
bool writeBootRecord(platform::Link& link, const uint8_t (&record)[kBootRecordSize], const Pace& pace) {
    platform::Services& os = platform::services();
    for (int retry = 0;; ++retry) {
        if (link.write(record, kBootRecordSize)) return true;
        if (os.lastError() != os.wrongDiskError() || retry == kWrongDiskRetries) return false;
        pace.sleep(1000);
    }
}

}  // namespace

// Traces which step of the layout failed and why: "volume layout: <step>
// failed with error <code>: <the system's message>", the step saying
// whether the boot record was written already.
void stepFailed(const wchar_t* step) { traceSystemError(0, L"volume layout: %ls", step); }

// After a refused lock or dismount: who uses the volume, where the system tells.
void tellUsers(platform::Link& link) {
    const std::vector<std::string> users = link.volumeUsers();
    if (users.empty()) return;
    std::string joined;
    for (const std::string& user : users) joined += (joined.empty() ? "" : "; ") + user;
    traceReason(L"volume layout: the volume is in use: %ls\r\n", unicode::utf8ToWide(joined).c_str());
}

int writeLayout(DeviceHandle volume, const Pace& pace) {
    const transport::Claim claim(volume);  // the volume requests go to the link itself
    if (!claim.held()) return UDISK_E_TRANSFER;
    pace.sleep(500);
    std::shared_ptr<platform::Link> link = linkOf(volume);
    if (!link) {
        stepFailed(L"opening the volume");
        return UDISK_E_NO_PARTITION;
    }
    for (const auto& [request, step] : {std::pair{platform::VolumeRequest::Lock, L"locking the volume"},
                                        std::pair{platform::VolumeRequest::Dismount, L"dismounting the volume"}}) {
        if (!link->volume(request)) {
            stepFailed(step);
            tellUsers(*link);
            return UDISK_E_NO_PARTITION;
        }
    }
    // Unlocks after a failed step, keeping the step's system error for its line.
    auto failed = [&](const wchar_t* step, int code) {
        platform::Services& os = platform::services();
        const uint32_t error = os.lastError();
        link->volume(platform::VolumeRequest::Unlock);
        os.setLastError(error);
        if (step) stepFailed(step);
        return code;
    };

    pace.sleep(1000);
    const auto signature = static_cast<uint32_t>(platform::services().secondsSinceEpoch());
    uint8_t record[kBootRecordSize];
    buildBootRecord(signature, record);
    if (!writeBootRecord(*link, record, pace)) return failed(L"writing the boot record", UDISK_E_HANDLE);
    if (!link->disk(platform::DiskRequest::UpdateProperties)) {
        return failed(L"the boot record was written; re-reading the disk", UDISK_E_REFUSED);
    }

    pace.sleep(3000);
    platform::DiskGeometry geometry;
    if (!link->geometry(geometry))
        return failed(L"the boot record was written; reading the geometry", UDISK_E_TRANSFER);
    console::out("IOCTL_DISK_GET_DRIVE_GEOMETRY ");
    uint64_t diskLength = 0;
    platform::PartitionLayout layout;
    if (!link->diskLength(diskLength)) {
        return failed(L"the boot record was written; reading the disk's length", UDISK_E_TRANSFER);
    }
    if (!buildLayout(geometry, diskLength, signature, layout)) {
        failed(nullptr, 0);
        trace(0,
              L"volume layout: the boot record was written; the disk has no room for a partition from sector "
              L"%u\r\n",
              kPartitionStartSector);
        return UDISK_E_TRANSFER;
    }
    if (!link->setLayout(layout)) return failed(L"the boot record was written; setting the layout", UDISK_E_TRANSFER);

    if (!link->disk(platform::DiskRequest::UpdateProperties)) {
        return failed(L"the boot record and the layout were written; re-reading the disk", UDISK_E_REFUSED);
    }
    link->volume(platform::VolumeRequest::Unlock);
    return UDISK_OK;
}

}  // namespace udisk::partition
