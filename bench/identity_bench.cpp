// SPDX-License-Identifier: Apache-2.0
// One identity query after another through the exported API, as a host
// program makes them: the library (libudiskapi.so) or the DLL (UDiskApi.dll,
// under Wine on Linux) on a virtual device. Prints the microseconds a query
// takes, the median of five rounds, as "identity_us <value>".
//
//   identity_bench DIRECTORY [QUERIES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "udiskapi.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: identity_bench DIRECTORY [QUERIES]\n");
        return 2;
    }
    const long queries = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 200000;
    const DeviceHandle handle = OpenDevice((std::string("virtual:") + argv[1]).c_str());
    if (handle == UDISK_INVALID_HANDLE || queries <= 0) {
        std::fprintf(stderr, "identity_bench: cannot open the virtual device %s\n", argv[1]);
        return 1;
    }
    for (long i = 0; i < queries / 10; ++i) cmdGetTotalSectorCnt(handle);  // warm
    std::vector<double> rounds;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < queries; ++i) {
            if (cmdGetTotalSectorCnt(handle) <= 0) {
                std::fprintf(stderr, "identity_bench: the query failed\n");
                return 1;
            }
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        rounds.push_back(took.count() / static_cast<double>(queries));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("identity_us %.4f\n", rounds[rounds.size() / 2]);
    return CloseDevice(handle) == 0 ? 0 : 1;
}
