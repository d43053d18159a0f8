// The layout writer: a fresh boot record and a one-partition layout for the
// volume, through the volume requests of its link.
#include <algorithm>
#include <cstring>

#include "partition/volume.h"
#include "transport/claim.h"
#include "transport/handles.h"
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

int writeLayout(DeviceHandle volume, const Pace& pace) {
    const transport::Claim claim(volume);  // the volume requests go to the link itself
    if (!claim.held()) return UDISK_E_TRANSFER;
    pace.sleep(500);
    std::shared_ptr<platform::Link> link = linkOf(volume);
    if (!link || !link->volume(platform::VolumeRequest::Lock) || !link->volume(platform::VolumeRequest::Dismount)) {
        return UDISK_E_NO_PARTITION;
    }
    auto unlock = [&] { link->volume(platform::VolumeRequest::Unlock); };

    pace.sleep(1000);
    const auto signature = static_cast<uint32_t>(platform::services().secondsSinceEpoch());
    uint8_t record[kBootRecordSize];
    buildBootRecord(signature, record);
    if (!writeBootRecord(*link, record, pace)) {
        unlock();
        return UDISK_E_HANDLE;
    }
    if (!link->disk(platform::DiskRequest::UpdateProperties)) {
        unlock();
        return UDISK_E_REFUSED;
    }

    pace.sleep(3000);
    platform::DiskGeometry geometry;
    if (!link->geometry(geometry)) {
        unlock();
        return UDISK_E_TRANSFER;
    }
    platform::services().writeOut("IOCTL_DISK_GET_DRIVE_GEOMETRY ");
    uint64_t diskLength = 0;
    platform::PartitionLayout layout;
    if (!link->diskLength(diskLength) || !buildLayout(geometry, diskLength, signature, layout)) {
        unlock();
        return UDISK_E_TRANSFER;
    }
    if (!link->setLayout(layout)) {
        unlock();
        return UDISK_E_TRANSFER;
    }

    const int result = link->disk(platform::DiskRequest::UpdateProperties) ? UDISK_OK : UDISK_E_REFUSED;
    unlock();
    return result;
}

}  // namespace udisk::partition
