// SPDX-License-Identifier: Apache-2.0
// The format runner: one quick format through the process-wide format service.
#include "partition/stop.h"
#include "partition/volume.h"
#include "transport/console.h"

namespace udisk::partition {
namespace {

// Set by the completion report of the running format; formats are
// serialised around it (platform::formatSerial).
int g_formatCompleted = 0;

}  // namespace

const char* fileSystemName(int fileSystem) {
    switch (fileSystem) {
        case kFileSystemFat: return "fat";
        case kFileSystemFat32: return "fat32";
        case kFileSystemNtfs: return "ntfs";
        default: return nullptr;
    }
}

int runFormat(int fileSystem, const char* volumePath, const char* label, const Pace& pace) {
    constexpr int kFailed = -1, kNotCompleted = -2;
    if (volumePath == nullptr || label == nullptr) return kFailed;
    const char* name = fileSystemName(fileSystem);
    if (name == nullptr) return kFailed;

    std::unique_lock<std::mutex> serial = platform::formatSerial();
    g_formatCompleted = 0;
    platform::FormatJob job;
    job.volume = volumePath;
    job.fileSystem = name;
    job.label = label;
    job.quick = true;
    job.clusterSize = 0;
    job.ready = [&pace] { pace.sleep(1000); };
    job.complaints = [](std::string_view text) { console::err(text); };
    // A caller that takes stops handles its terminal's interrupt itself.
    job.ownProcessGroup = stop::armed();
    // The service reports on this thread while it works; the pause lets the
    // device keep up, the completion report carries the outcome.
    const bool served = platform::services().format(job, [&pace](uint32_t command, uint32_t, const void* data) {
        pace.sleep(1000);
        if (command == platform::kFormatDone) {
            g_formatCompleted = data != nullptr && *static_cast<const uint8_t*>(data) != 0 ? 1 : 0;
        }
        return true;
    });
    if (!served) return kFailed;
    return g_formatCompleted ? 0 : kNotCompleted;
}

}  // namespace udisk::partition
