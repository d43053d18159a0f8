// SPDX-License-Identifier: Apache-2.0
#include "partition/iso_write.h"

#include <cstring>
#include <memory>
#include <vector>

#include "partition/partition.h"
#include "platform/platform.h"
#include "transport/checks.h"
#include "transport/transfer.h"

namespace udisk::partition {

using protocol::kImageChunkSize;
using protocol::Sub;
using transport::VendorCdb;

namespace {

constexpr uint32_t kChunkSectors = kImageChunkSize / protocol::kSectorSize;

struct Target {
    Sub sub;
    const wchar_t* name;  // the export, in trace lines
};

// Both forms of each write trace as the export that came first.
constexpr Target kCdrom{Sub::WriteISOChunk, L"cmdWriteISO"};
constexpr Target kRestore{Sub::WriteRestoreISOChunk, L"cmdWriteRestoreISO"};

// The image file, from its start, in chunks; the file is closed on every
// return (it goes with `file`).
int writeImage(DeviceHandle handle, const char* path, const ImageProgress& progress, const Target& target) {
    std::unique_ptr<platform::ImageFile> file = platform::services().openImage(path);
    if (!file) {
        traceSystemError(0, L"%ls open image", target.name);
        return UDISK_E_IMAGE_FILE;
    }
    // A FIFO, a device or a pseudo file has no size that is its content.
    if (const wchar_t* kind = file->irregular()) {
        traceReason(L"%ls image is %ls, not a regular file\r\n", target.name, kind);
        return UDISK_E_IMAGE_FILE;
    }
    uint64_t size = 0;
    if (!file->size(size)) {
        traceSystemError(0, L"%ls size image", target.name);
        return UDISK_E_IMAGE_FILE;
    }
    if (size >= kImageLimit) return UDISK_E_IMAGE_SIZE;
    if (size == 0) return UDISK_OK;

    const auto total = static_cast<uint32_t>(size);
    std::vector<uint8_t> chunk(kImageChunkSize, 0);
    uint32_t sector = 0;
    uint64_t written = 0;  // a whole last chunk can take it to 4 GiB
    while (written < size) {
        // Exactly the image's bytes are read: the size fixed the total the
        // caller sees, and a file that grew meanwhile adds nothing.
        const uint64_t left = size - written;
        const uint32_t wanted = left < kImageChunkSize ? static_cast<uint32_t>(left) : kImageChunkSize;
        uint32_t got = 0;
        if (!file->read(chunk.data(), wanted, got)) {
            traceSystemError(0, L"%ls read image", target.name);
            return UDISK_E_IMAGE_FILE;
        }
        // A file that shrank since it was sized would leave stale bytes in the chunk.
        if (got < wanted) {
            traceReason(L"%ls image file ended at byte %u of %u\r\n", target.name, static_cast<uint32_t>(written + got),
                        total);
            return UDISK_E_IMAGE_FILE;
        }
        // The last chunk's bytes past the image are zero, not the previous chunk's.
        if (wanted < kImageChunkSize) std::memset(chunk.data() + wanted, 0, kImageChunkSize - wanted);
        if (int result = isoBurn(handle, target.sub, sector, chunk.data()); result != UDISK_OK) return result;
        sector += kChunkSectors;
        written += kImageChunkSize;
        if (progress && !progress(written < size ? written : size, size)) return UDISK_E_CANCELLED;
    }
    return UDISK_OK;
}

}  // namespace

ImageProgress progressOf(ProgressCallback progress, int user) {
    if (!progress) return {};
    // Counts above 2^31 pass as negative int; the callback reads them unsigned.
    return [progress, user](uint64_t written, uint64_t total) {
        return progress(user, static_cast<int>(static_cast<uint32_t>(written)),
                        static_cast<int>(static_cast<uint32_t>(total))) == 1;
    };
}

ImageProgress progressOf(UdiskImageProgress progress, void* context) {
    if (!progress) return {};
    return [progress, context](uint64_t written, uint64_t total) { return progress(context, written, total) == 1; };
}

int isoBurn(DeviceHandle handle, Sub sub, uint32_t sector, const uint8_t* chunk) {
    UDISK_CHECK_HANDLE(handle);
    UDISK_CHECK_PTR(chunk, L"data buf is NULL\r\n");
    UDISK_TRY_TRANSFER(transport::IO_out_d(handle, kImageChunkSize, VendorCdb(sub).value32(sector), chunk),
                       L"cmdISOBurn IO_out_d failed\r\n");
    return UDISK_OK;
}

int writeIso(DeviceHandle handle, const char* path, const ImageProgress& progress) {
    if (transport::isInvalid(handle)) return UDISK_E_HANDLE;
    UDISK_CLAIM(handle);  // one image at a time in the area
    unsigned char flags = 0;
    if (int result = partInfo(handle, &flags); result != UDISK_OK) return result;
    if ((flags & protocol::kCdromPartition) == 0) return UDISK_E_NO_PARTITION;
    return writeImage(handle, path, progress, kCdrom);
}

int writeRestoreIso(DeviceHandle handle, const char* path, const ImageProgress& progress) {
    if (transport::isInvalid(handle)) return UDISK_E_HANDLE;
    UDISK_CLAIM(handle);
    return writeImage(handle, path, progress, kRestore);
}

int writeIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user) {
    return writeIso(handle, path, progressOf(progress, user));
}

int writeRestoreIso(DeviceHandle handle, const char* path, ProgressCallback progress, int user) {
    return writeRestoreIso(handle, path, progressOf(progress, user));
}

}  // namespace udisk::partition
