// SPDX-License-Identifier: Apache-2.0
// A second process on a virtual device, for the tests of one device shared
// by several processes. Uses only the public header.
//
//   udisk_device_worker PATH steps SLOT COUNT [ROLE]
//       COUNT times: one step of add counter SLOT and, with ROLE (admin,
//       config or hideR), a change of that role's password from
//       "<ROLE>-<i-1>" to "<ROLE>-<i>" (the first from the factory password).
//       Exit status 0 when every command succeeded.
//   udisk_device_worker PATH forever SLOT
//       Steps add counter SLOT until killed; prints one line per answered step.
//   udisk_device_worker PATH present PASSWORD COUNT accepted|refused
//       Presents PASSWORD as the read-write hidden-area password COUNT times;
//       exit status 0 when every verdict was the one named (0 for accepted,
//       a count of attempts left for refused), 1 with the tally otherwise.
//   udisk_device_worker PATH image FILE
//       Writes FILE into the CD-ROM partition; exit status 0 when it was written.
//   udisk_device_worker PATH hold FILE MARKER
//       Starts writing FILE into the CD-ROM partition and, after its first
//       chunk, creates the file MARKER and waits there until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "udiskapi.h"

namespace {

using Change = int (*)(DeviceHandle, const unsigned char*, int, const unsigned char*, int);

struct Role {
    const char* name;
    const char* factory;
    Change change;
};

const Role kRoles[] = {
    {"admin", "admin123", cmdChangeAdministratorPassword},
    {"config", "config12", cmdChangeConfiguratorPassword},
    {"hideR", "hider123", cmdChangeHideRPassword},
};

std::string password(const Role& role, unsigned i) {
    return i == 0 ? role.factory : std::string(role.name) + "-" + std::to_string(i);
}

int fail(const char* what, unsigned i, int result) {
    std::fprintf(stderr, "%s %u returned %d\n", what, i, result);
    return 1;
}

// The password COUNT times; every verdict must be the one expected.
int present(DeviceHandle handle, const std::string& password, unsigned count, bool accepted) {
    unsigned right = 0, wrong = 0, failed = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int result = cmdHideRWPassword(handle, reinterpret_cast<const unsigned char*>(password.data()),
                                             static_cast<int>(password.size()));
        ++(result == 0 ? right : result > 0 ? wrong : failed);
    }
    if ((accepted ? right : wrong) == count) return 0;
    std::fprintf(stderr, "%s: accepted %u, refused %u, failed %u\n", password.c_str(), right, wrong, failed);
    return 1;
}

const char* g_marker = nullptr;

// After the first chunk: the marker, then nothing until the end (a kill).
int UDISK_CALL holdAfterFirstChunk(int, int, int) {
    std::ofstream(g_marker) << "holding\n";
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: udisk_device_worker PATH steps SLOT COUNT [ROLE] | PATH forever SLOT\n");
        return 2;
    }
    DeviceHandle handle = OpenDevice(argv[1]);
    if (handle == UDISK_INVALID_HANDLE) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    if (std::strcmp(argv[2], "present") == 0 && argc > 5) {
        const int r = present(handle, argv[3], static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)),
                              std::strcmp(argv[5], "accepted") == 0);
        return CloseDevice(handle) == 0 ? r : 1;
    }
    if (std::strcmp(argv[2], "image") == 0) {
        const int r = cmdWriteISO(handle, argv[3], nullptr, 0);
        if (r != 0) return fail("image write", 1, r);
        return CloseDevice(handle) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[2], "hold") == 0 && argc > 4) {
        g_marker = argv[4];
        return fail("image write", 1, cmdWriteISO(handle, argv[3], holdAfterFirstChunk, 0));
    }
    const unsigned slot = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    unsigned value = 0;
    if (std::strcmp(argv[2], "forever") == 0) {
        for (unsigned i = 1;; ++i) {
            if (int result = cmdSetDataAdd(handle, slot, &value); result != 0) return fail("step", i, result);
            std::printf("%u\n", i);
            std::fflush(stdout);
        }
    }
    const unsigned count = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0;
    const Role* role = nullptr;
    for (const Role& r : kRoles) {
        if (argc > 5 && std::strcmp(argv[5], r.name) == 0) role = &r;
    }
    for (unsigned i = 1; i <= count; ++i) {
        if (int result = cmdSetDataAdd(handle, slot, &value); result != 0) return fail("step", i, result);
        if (role) {
            const std::string from = password(*role, i - 1), to = password(*role, i);
            int result =
                role->change(handle, reinterpret_cast<const unsigned char*>(from.data()), static_cast<int>(from.size()),
                             reinterpret_cast<const unsigned char*>(to.data()), static_cast<int>(to.size()));
            if (result != 0) return fail("password change", i, result);
        }
    }
    return CloseDevice(handle) == 0 ? 0 : 1;
}
