// SPDX-License-Identifier: Apache-2.0
// The file-system makers the Linux format service runs: mkfs.fat
// (dosfstools) and mkfs.ntfs (ntfs-3g), started without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace udisk::platform::linux_mkfs {

struct Job {
    std::string fileSystem;  // "fat", "fat32", "ntfs"
    std::string label;       // empty: no label
    std::string target;      // the partition's node, or a file of the partition's size
    bool regularFile = false;
    uint64_t sectors = 0;      // the partition's size in 512-byte sectors
    uint64_t startSector = 0;  // where it begins on its disk (the boot sector's hidden sectors)
    uint32_t heads = 0;
    uint32_t sectorsPerTrack = 0;
};

// From this size on mkfs.fat would choose FAT32 by itself; "fat" stays FAT16 there.
constexpr uint64_t kFat16FromBytes = 512ull << 20;

// The argument vector for a job (program name first, the label its own
// argument); empty for an unknown file system.
std::vector<std::string> command(const Job& job);

// Runs the command found in the system's program folders (/usr/sbin, /sbin,
// /usr/bin, /bin: never the caller's PATH) with posix_spawn, standard input
// and output on /dev/null and a fixed environment; with `ownProcessGroup` in
// a process group of its own (out of reach of the terminal's interrupt).
// True when it exits with status 0; otherwise `diagnostics` holds its
// standard error (or why it could not start).
bool run(const std::vector<std::string>& argv, std::string& diagnostics, bool ownProcessGroup = false);

}  // namespace udisk::platform::linux_mkfs
