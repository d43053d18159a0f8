// Where the virtual device keeps its state: provided by the platform layer,
// so the firmware model itself never touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace udisk::emulator {

class Storage {
public:
    virtual ~Storage() = default;
    // Whole file, or nothing when it does not exist or cannot be read.
    virtual std::optional<std::string> readFile(const std::string& name) = 0;
    // Replaces a file so that a crash leaves either the old or the new content.
    virtual bool replaceFile(const std::string& name, std::string_view content) = 0;
    virtual bool appendLine(const std::string& name, std::string_view line) = 0;
    // Image files: bytes past the end read as zero; writes extend the file.
    virtual bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) = 0;
    virtual bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) = 0;
};

}  // namespace udisk::emulator
