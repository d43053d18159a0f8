// The files of a virtual device in a directory of the file system:
// device.json (the state), device.lock (the lock all handles take, with the
// generation of the last save), the image files and the transcript. One
// implementation per system (linux/, win32/).
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulator/storage.h"
#include "platform/platform.h"

namespace udisk::platform {

namespace directory_files {
inline constexpr char kStateFile[] = "device.json";
inline constexpr char kLockFile[] = "device.lock";
// Temporary files of a save: "device.json.tmp.<unique>" (and the fixed
// "device.json.tmp" of earlier versions); any of them seen on open is stale.
inline constexpr char kTemporaryPrefix[] = "device.json.tmp";

// The lock file's only line: the generation of the last save, 20 digits.
struct GenerationText {
    char text[32] = {};
    int length = 0;
};
inline GenerationText formatGeneration(uint64_t generation) {
    GenerationText out;
    out.length = std::snprintf(out.text, sizeof out.text, "%020" PRIu64 "\n", generation);
    return out;
}
// The generation at the start of `text` (0 when there is none).
inline uint64_t parseGeneration(const char* text) {
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    return value;
}
}  // namespace directory_files

// Opens the device directory `directory`, creating it (private to its owner)
// when it is missing. Adds a line to `warnings` for the directory and for
// each of its files that other users may read. Null with `error` set when
// the directory or its lock file cannot be opened, when the directory or a
// file in it belongs to another user than the caller (root aside) or other
// users may write to it, and when it holds no device.json but other files
// (a new device is made only in an empty directory; nothing is written).
// With `claim`, also gives the lock that claims the device for an operation
// of several requests: device.lock's, which its steps then share.
std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim = nullptr);

}  // namespace udisk::platform
