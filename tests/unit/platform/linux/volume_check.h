// SPDX-License-Identifier: Apache-2.0
// Independent checks of a prepared volume: the partition table through
// sfdisk, the file system through blkid, fsck.fat and ntfsinfo.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace udisk::test {

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and error
};
// Runs a shell command line (test code only).
ToolRun runTool(const std::string& commandLine);
std::string shellQuoted(const std::string& text);

// The names of the tools that are missing, empty when all are there.
std::string missingTools();

// What `sfdisk --dump` says of a disk image or device.
struct Dump {
    std::string label;     // "dos"
    uint32_t labelId = 0;  // the disk signature
    struct Partition {
        uint64_t start = 0, size = 0;
        std::string type;
    };
    std::map<int, Partition> partitions;  // by number
};
bool sfdiskDump(const std::string& disk, Dump& dump);

// `blkid -p -o export` of a file or device: KEY=value pairs.
std::map<std::string, std::string> blkid(const std::string& target);

// Copies the bytes [offset, offset + length) of a file into a new sparse file.
bool extract(const std::string& from, uint64_t offset, uint64_t length, const std::string& to);

// The file system's own checker on it: fsck.fat -n or ntfsinfo -m. Empty
// when it is sound (and for NTFS names the label), else what went wrong.
std::string checkFileSystem(const std::string& target, const std::string& fileSystem, const std::string& label);

}  // namespace udisk::test
