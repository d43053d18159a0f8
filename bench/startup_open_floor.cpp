// SPDX-License-Identifier: Apache-2.0
// The first OpenDevice of a new process, on the core linked in (not the
// shared library), timed; prints its seconds. With --firmware-first the
// virtual device's firmware (the one-time work of a first open) is built
// before the clock starts: what remains is the first run of the open's own
// code (page faults, cold caches), the least a first open could cost.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "emulator/firmware.h"
#include "transport/handles.h"

int main(int argc, char** argv) {
    const bool firmwareFirst = argc == 3 && std::strcmp(argv[1], "--firmware-first") == 0;
    if (argc != 2 && !firmwareFirst) {
        std::fprintf(stderr, "usage: %s [--firmware-first] virtual:DIRECTORY\n", argv[0]);
        return 2;
    }
    if (firmwareFirst) udisk::emulator::deviceFirmware();
    const auto start = std::chrono::steady_clock::now();
    const DeviceHandle h = udisk::transport::openDevice(argv[argc - 1]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (h == UDISK_INVALID_HANDLE) return 1;
    udisk::transport::closeDevice(h);
    std::printf("%.9f\n", seconds);
    return 0;
}
