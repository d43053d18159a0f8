// Helpers of the conformance suite; portable to the Windows build (no library internals).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "udiskapi.h"

namespace conformance {

// Collects trace lines while alive.
class Traces {
public:
    Traces() {
        store().clear();
        previous_ = SetTraceSink(&Traces::sink);
    }
    ~Traces() { SetTraceSink(previous_); }
    const std::vector<std::wstring>& lines() const { return store(); }
    void clear() { store().clear(); }

private:
    static std::vector<std::wstring>& store() {
        static std::vector<std::wstring> lines;
        return lines;
    }
    static void UDISK_CALL sink(const wchar_t* line) { store().push_back(line); }
    TraceSink previous_;
};

// A fresh virtual device in a temporary directory, with real pauses scaled
// away through the device's own setting. `sections` adds state sections to
// device.json, e.g. "\"identity\": {\"sectors\": 5}".
class VirtualDevice {
public:
    explicit VirtualDevice(double pauseScale = 0.0, const std::string& sections = "") {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        dir = (std::filesystem::temp_directory_path() /
               ("udisk-conformance-" + std::to_string(random()) + "-" + std::to_string(counter++)))
                  .string();
        std::filesystem::create_directories(dir);
        std::ofstream(std::filesystem::path(dir) / "device.json")
            << "{\"format\": 1, \"settings\": {\"pauseScale\": " << pauseScale << "}"
            << (sections.empty() ? "" : ", " + sections) << "}";
        handle = OpenDevice(("virtual:" + dir).c_str());
    }
    ~VirtualDevice() {
        if (handle != UDISK_INVALID_HANDLE) CloseDevice(handle);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string dir;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

}  // namespace conformance
