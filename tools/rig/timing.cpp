// SPDX-License-Identifier: Apache-2.0
// udisk_rig_timing PATH [COUNT]: the round trip of one command through the
// library on PATH (a node, or virtual:DIR), for no data, 512 bytes and 64
// KiB each way, as the rig's figures show them side by side. The device's
// hidden area must be open read-write. Prints one line per kind:
//   TIMING <path> <what> <bytes> <microseconds per command>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "udiskapi.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: udisk_rig_timing PATH [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 500;
    DeviceHandle h = OpenDevice(argv[1]);
    if (h == UDISK_INVALID_HANDLE) {
        std::fprintf(stderr, "udisk_rig_timing: cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<unsigned char> buffer(65536, 0x5A);
    struct Kind {
        const char* what;
        unsigned bytes;
        int (*run)(DeviceHandle, unsigned char*, unsigned);
    } kinds[] = {
        {"no-data", 0, [](DeviceHandle d, unsigned char*, unsigned) { return cmdUpdataTempReadOnly(d, 0); }},
        {"read", 512, [](DeviceHandle d, unsigned char* b, unsigned n) { return cmdHiddenPartRd(d, 0, b, n); }},
        {"write", 512, [](DeviceHandle d, unsigned char* b, unsigned n) { return cmdHiddenPartWr(d, 0, b, n); }},
        {"read", 65536, [](DeviceHandle d, unsigned char* b, unsigned n) { return cmdHiddenPartRd(d, 0, b, n); }},
        {"write", 65536, [](DeviceHandle d, unsigned char* b, unsigned n) { return cmdHiddenPartWr(d, 0, b, n); }},
    };
    int status = 0;
    for (const Kind& k : kinds) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            if (k.run(h, buffer.data(), k.bytes) != UDISK_OK) {
                std::fprintf(stderr, "udisk_rig_timing: %s of %u bytes failed\n", k.what, k.bytes);
                status = 1;
                break;
            }
        }
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
        std::printf("TIMING %s %s %u %.1f\n", argv[1], k.what, k.bytes, us);
    }
    CloseDevice(h);
    return status;
}
