// The virtual device behind a "virtual:<directory>" path.
#pragma once

#include <memory>
#include <string>

#include "emulator/firmware.h"
#include "platform/platform.h"

namespace udisk::platform {

// State files of the virtual device in a directory of the file system.
class DirectoryStorage : public emulator::Storage {
public:
    explicit DirectoryStorage(std::string directory);

    std::optional<std::string> readFile(const std::string& name) override;
    bool replaceFile(const std::string& name, std::string_view content) override;
    bool appendLine(const std::string& name, std::string_view line) override;
    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override;
    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override;

private:
    std::string path(const std::string& name) const;
    std::string directory_;
};

class VirtualLink : public Link {
public:
    explicit VirtualLink(std::unique_ptr<emulator::Device> device);

    bool execute(ScsiRequest& request) override;
    bool flush() override;
    bool disk(DiskRequest request) override;
    bool close() override { return true; }
    uint32_t pauseFor(uint32_t milliseconds) override { return device_->pauseFor(milliseconds); }

    emulator::Device& device() { return *device_; }

private:
    bool settle(const emulator::Outcome& outcome);
    std::unique_ptr<emulator::Device> device_;
};

}  // namespace udisk::platform
