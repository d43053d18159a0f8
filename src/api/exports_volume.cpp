// SPDX-License-Identifier: Apache-2.0
// Exports: volume preparation.
#include "api/guard.h"
#include "partition/stop.h"
#include "partition/volume.h"

using udisk::api::guardedConsole;
namespace partition = udisk::partition;

extern "C" {

UDISK_API int UDISK_CALL cmdCreateEncryptedPartition(const char* path, int fileSystem, const char* label) {
    return guardedConsole(__func__, [&] { return partition::createEncryptedPartition(path, fileSystem, label); });
}

UDISK_API int UDISK_CALL cmdFormatOrdinaryPartition(int driveLetter, int fileSystem, const char* label) {
    return guardedConsole(__func__, [&] { return partition::formatOrdinaryPartition(driveLetter, fileSystem, label); });
}

// No guard and no trace: a request must be safe in a signal handler.
UDISK_API int UDISK_CALL UdiskStopVolumeFlow(int request) {
    switch (request) {
        case UDISK_STOP_OFF: partition::stop::disarm(); return UDISK_OK;
        case UDISK_STOP_ARM: partition::stop::arm(); return UDISK_OK;
        case UDISK_STOP_NOW: partition::stop::request(); return UDISK_OK;
        default: return UDISK_E_ARGUMENT;
    }
}

}  // extern "C"
