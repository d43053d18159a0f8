// SPDX-License-Identifier: Apache-2.0
// Exports: partition table and flags, temporary read-only mode, hidden
// sizes, CD-ROM image writing.
#include "api/guard.h"
#include "partition/iso_write.h"
#include "partition/partition.h"

using udisk::api::guarded;
namespace partition = udisk::partition;

extern "C" {

// Forwards partition table, flag, size and image-writing requests to partition:: under guarded,
// one call per export. The image writers come in two styles that meet in the same partition::
// names: the cmd exports hand over a callback with an int, while the Udisk exports first fold
// callback and context pointer into one object with progressOf. The argument count then selects
// the overload.
UDISK_API int UDISK_CALL cmdGetPartTbl(DeviceHandle handle, unsigned char* table, unsigned char* count) {
    return guarded(__func__, [&] { return partition::getPartTbl(handle, table, count); });
}

// The table is const and count is a plain value here, while cmdGetPartTbl takes writable pointers
// for both.
UDISK_API int UDISK_CALL cmdSetPartTbl(DeviceHandle handle, const unsigned char* table, unsigned char count) {
    return guarded(__func__, [&] { return partition::setPartTbl(handle, table, count); });
}

UDISK_API int UDISK_CALL cmdPartInfo(DeviceHandle handle, unsigned char* flags) {
    return guarded(__func__, [&] { return partition::partInfo(handle, flags); });
}

UDISK_API int UDISK_CALL cmdSetPartInfo(DeviceHandle handle, unsigned char a, unsigned char b) {
    return guarded(__func__, [&] { return partition::setPartInfo(handle, a, b); });
}

UDISK_API int UDISK_CALL cmdUpdataTempReadOnly(DeviceHandle handle, int flag) {
    return guarded(__func__, [&] { return partition::updataTempReadOnly(handle, flag); });
}

UDISK_API int UDISK_CALL cmdGetHidePartSize(DeviceHandle handle, unsigned int* size) {
    return guarded(__func__, [&] { return partition::getHidePartSize(handle, size); });
}

UDISK_API int UDISK_CALL cmdHiddenPartMaxLBA(DeviceHandle handle, unsigned int* maxAddress) {
    return guarded(__func__, [&] { return partition::hiddenPartMaxLBA(handle, maxAddress); });
}

UDISK_API int UDISK_CALL cmdGetLimitedHidePartSize(DeviceHandle handle, unsigned int* size) {
    return guarded(__func__, [&] { return partition::getLimitedHidePartSize(handle, size); });
}

UDISK_API int UDISK_CALL cmdHidePartitionPoints(DeviceHandle handle, unsigned int point) {
    return guarded(__func__, [&] { return partition::hidePartitionPoints(handle, point); });
}

// Errors are worded by the export's name: UdiskResultTextFor with UDISK_E_IMAGE_SIZE and
// "cmdWriteISO" finds the Partition row and gives "the image file is 4 GiB or larger".
UDISK_API int UDISK_CALL cmdWriteISO(DeviceHandle handle, const char* path, ProgressCallback progress, int user) {
    return guarded(__func__, [&] { return partition::writeIso(handle, path, progress, user); });
}

UDISK_API int UDISK_CALL cmdWriteRestoreISO(DeviceHandle handle, const char* path, ProgressCallback progress,
                                            int user) {
    return guarded(__func__, [&] { return partition::writeRestoreIso(handle, path, progress, user); });
}

// The context is a void pointer, so a caller can pass the address of its own state, which an int
// may be too narrow to hold.
UDISK_API int UDISK_CALL UdiskWriteISO(DeviceHandle handle, const char* path, UdiskImageProgress progress,
                                       void* context) {
    // progressOf runs inside the lambda, so an exception thrown while adapting the callback is
    // also caught by guarded.
    return guarded(__func__,
                   [&] { return partition::writeIso(handle, path, partition::progressOf(progress, context)); });
}

UDISK_API int UDISK_CALL UdiskWriteRestoreISO(DeviceHandle handle, const char* path, UdiskImageProgress progress,
                                              void* context) {
    return guarded(__func__,
                   [&] { return partition::writeRestoreIso(handle, path, partition::progressOf(progress, context)); });
}

}  // extern "C"
