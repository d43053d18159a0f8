// SPDX-License-Identifier: Apache-2.0
#include "status.h"

#include "udiskapi.h"

namespace udisk::cli {
namespace {

struct CategoryRow {
    int category;      // UDISK_WHY_...
    const char* name;  // its word in the document
    int status;
};

// Every category of the library's call record, with the exit status it
// gives. A positive answer of a password command is a wrong password and is
// mapped where it is read.
constexpr CategoryRow kCategoryRows[] = {
    {UDISK_WHY_SUCCESS, "success", kSuccess},
    {UDISK_WHY_ARGUMENT, "argument", kUsage},
    {UDISK_WHY_HANDLE, "handle", kUsage},
    {UDISK_WHY_SYSTEM, "system", kTransfer},
    {UDISK_WHY_DEVICE_STATUS, "device-status", kRefused},
    {UDISK_WHY_DEVICE_REFUSED, "device-refused", kLockedOut},
    {UDISK_WHY_CANCELLED, "cancelled", kRefused},
    {UDISK_WHY_NO_HOST_KEY, "no-host-key", kUsage},  // --host-key or --new-host-key is missing
    {UDISK_WHY_ANSWER, "answer", kRefused},
    {UDISK_WHY_DECRYPT, "decrypt", kRefused},
    {UDISK_WHY_IMAGE, "image", kUsage},
    {UDISK_WHY_VOLUME, "volume", kRefused},
    {UDISK_WHY_NO_PARTITION, "no-partition", kRefused},
    {UDISK_WHY_BUSY, "busy", kTransfer},
    {UDISK_WHY_NO_DEVICE, "no-device", kUsage},
    {UDISK_WHY_PERMISSION, "permission", kUsage},
    {UDISK_WHY_NOT_SCSI, "not-scsi", kUsage},
    {UDISK_WHY_VIRTUAL_STATE, "virtual-state", kUsage},
    {UDISK_WHY_OPEN, "open", kUsage},
    {UDISK_WHY_INTERNAL, "internal", kRefused},
};

const CategoryRow* rowOf(int category) {
    for (const CategoryRow& row : kCategoryRows) {
        if (row.category == category) return &row;
    }
    return nullptr;
}

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {kSuccess, "success"},
    {kRefused, "the device refused the command (or answered it not as asked)"},
    {kUsage, "bad arguments or input, no such device, or a destructive command not confirmed"},
    {kWrongPassword, "wrong password (attempts are left)"},
    {kLockedOut, "locked out: the device takes no more password attempts"},
    {kTransfer, "transfer failure: the system could not carry the command to the device"},
};

}  // namespace

int exitStatusOf(int category, int code) {
    if (code > 0) return kSuccess;
    const CategoryRow* row = rowOf(category);
    return row ? row->status : kRefused;
}

const char* categoryName(int category) {
    const CategoryRow* row = rowOf(category);
    return row ? row->name : "unknown";
}

std::string exitStatusText() {
    std::string text;
    for (const StatusText& row : kStatusTexts) text += "  " + std::to_string(row.status) + "  " + row.text + "\n";
    // 128 plus the signal, as a shell reports a program the signal ended.
    return text + "  129, 130, 143  stopped by a hang-up, Ctrl-C or SIGTERM after the step in progress\n";
}

}  // namespace udisk::cli
