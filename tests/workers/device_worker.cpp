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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
            int result = role->change(handle, reinterpret_cast<const unsigned char*>(from.data()),
                                      static_cast<int>(from.size()),
                                      reinterpret_cast<const unsigned char*>(to.data()), static_cast<int>(to.size()));
            if (result != 0) return fail("password change", i, result);
        }
    }
    return CloseDevice(handle) == 0 ? 0 : 1;
}
