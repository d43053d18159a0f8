// Exports: volume preparation.
#include "api/guard.h"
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

}  // extern "C"
