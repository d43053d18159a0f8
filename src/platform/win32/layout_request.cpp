// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/layout_request.h"

#include <cstring>

namespace udisk::platform::win32 {

// Translates between the program's own partition and geometry types and the structures Windows
// disk requests use. Encoding clears the whole buffer first, so whatever is not set afterwards,
// including the three spare entries, goes out as zero. The caller owns the buffer and sends it.
void encodeLayout(const PartitionLayout& layout, LayoutRequest& request) {
    std::memset(request.bytes, 0, sizeof request.bytes);
    auto* info = reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX*>(request.bytes);
    info->PartitionStyle = PARTITION_STYLE_MBR;
    // The count covers the zeroed entries too, because an MBR table has four slots.
    info->PartitionCount = kLayoutPartitionCount;
    info->Mbr.Signature = layout.signature;
    PARTITION_INFORMATION_EX& entry = info->PartitionEntry[0];
    entry.PartitionStyle = PARTITION_STYLE_MBR;
    entry.StartingOffset.QuadPart = static_cast<LONGLONG>(layout.startingOffset);
    entry.PartitionLength.QuadPart = static_cast<LONGLONG>(layout.length);
    entry.PartitionNumber = layout.number;
    entry.RewritePartition = layout.rewrite ? TRUE : FALSE;
    entry.Mbr.PartitionType = layout.type;
    entry.Mbr.BootIndicator = layout.bootIndicator ? TRUE : FALSE;
    entry.Mbr.RecognizedPartition = layout.recognized ? TRUE : FALSE;
    entry.Mbr.HiddenSectors = layout.hiddenSectors;
}

DiskGeometry decodeGeometry(const DISK_GEOMETRY& geometry) {
    DiskGeometry out;
    // The Windows field is signed; a negative count becomes 0 instead of a huge unsigned number.
    out.cylinders = geometry.Cylinders.QuadPart > 0 ? static_cast<uint64_t>(geometry.Cylinders.QuadPart) : 0;
    out.tracksPerCylinder = geometry.TracksPerCylinder;
    out.sectorsPerTrack = geometry.SectorsPerTrack;
    out.bytesPerSector = geometry.BytesPerSector;
    return out;
}

}  // namespace udisk::platform::win32
