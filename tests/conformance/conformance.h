// SPDX-License-Identifier: Apache-2.0
// Helpers of the conformance suite; portable to the Windows build (no library internals).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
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

// The device a run of the suite is pointed at instead of a virtual device
// of its own: the rig (tools/rig) serves the virtual device as a USB disk
// in a guest kernel and sets
//   UDISK_CONFORMANCE_NODE    the node to open (/dev/sgN)
//   UDISK_CONFORMANCE_VOLUME  its disk's block node, for the volume flows
//   UDISK_CONFORMANCE_STATE   the state directory the device is served from
//   UDISK_CONFORMANCE_REOPEN  a command that makes the device take up a
//                             state written into that directory
struct ServedDevice {
    std::string node, volume, state, reopen;
};
inline const ServedDevice* servedDevice() {
    static const ServedDevice served = [] {
        auto get = [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        };
        return ServedDevice{get("UDISK_CONFORMANCE_NODE"), get("UDISK_CONFORMANCE_VOLUME"),
                            get("UDISK_CONFORMANCE_STATE"), get("UDISK_CONFORMANCE_REOPEN")};
    }();
    return served.node.empty() ? nullptr : &served;
}

// The trace lines of a request the device refused with CHECK CONDITION
// (`primitive` "IO_in", "IO_in_d" or "IO_out_d"): the status, and under the
// rig the sense data the kernel fetched (the rig's device answers a refused
// vendor command with ILLEGAL REQUEST, INVALID FIELD IN CDB).
inline std::vector<std::wstring> refusalLines(const std::wstring& primitive) {
    std::vector<std::wstring> lines{primitive + L" ScsiStatus 2\r\n"};
    if (servedDevice())
        lines.push_back(primitive + L" sense 70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00\r\n");
    return lines;
}

// A fresh virtual device in a temporary directory, with real pauses scaled
// away through the device's own setting. `sections` adds state sections to
// device.json, e.g. "\"identity\": {\"sectors\": 5}". Under the rig it is
// the served device, given a fresh state the same way.
class VirtualDevice {
public:
    explicit VirtualDevice(double pauseScale = 0.0, const std::string& sections = "") {
        if (const ServedDevice* served = servedDevice()) {
            dir = served->state;
            path = served->node;
            volumePath = served->volume.empty() ? served->node : served->volume;
        } else {
            static std::atomic<unsigned> counter{0};
            std::random_device random;
            dir = (std::filesystem::temp_directory_path() /
                   ("udisk-conformance-" + std::to_string(random()) + "-" + std::to_string(counter++)))
                      .string();
            path = volumePath = "virtual:" + dir;
        }
        std::ostringstream state;
        state << "{\"format\": 1, \"settings\": {\"pauseScale\": " << pauseScale << "}"
              << (sections.empty() ? "" : ", " + sections) << "}";
        replaceState(state.str());
    }
    ~VirtualDevice() {
        if (handle != UDISK_INVALID_HANDLE) CloseDevice(handle);
        if (servedDevice()) return;  // the rig's device stays for the next test
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Closes the handle, makes `document` the device's whole state (its
    // image files emptied) and opens the device again.
    void replaceState(const std::string& document) {
        if (handle != UDISK_INVALID_HANDLE) CloseDevice(handle);
        handle = UDISK_INVALID_HANDLE;
        writeState(document);
        handle = OpenDevice(path.c_str());
    }
    // Writes `document` as the device's state while no handle is open.
    void writeState(const std::string& document) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            if (entry.path().filename() != "device.lock") std::filesystem::remove_all(entry.path(), ec);
        }
        std::ofstream(std::filesystem::path(dir) / "device.json") << document;
        if (const ServedDevice* served = servedDevice()) {
            if (!served->reopen.empty()) (void)std::system(served->reopen.c_str());
        }
    }

    std::string dir;         // the state directory
    std::string path;        // what OpenDevice takes
    std::string volumePath;  // what the volume flows take
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

}  // namespace conformance
