// SPDX-License-Identifier: Apache-2.0
// The volume flows: cmdCreateEncryptedPartition switches the device's
// partition table through two temporary configurations, lays out and formats
// the volume in each and restores the table; cmdFormatOrdinaryPartition lays
// out and formats an ordinary volume. Each opens the volume itself and closes
// and reopens it around every pause, so the system sees the device's new state.
#include <cstring>
#include <string>

#include "device/identity.h"
#include "partition/partition.h"
#include "partition/stop.h"
#include "partition/volume.h"
#include "protocol/protocol.h"
#include "transport/checks.h"
#include "transport/console.h"
#include "transport/handles.h"
#include "transport/transfer.h"

namespace udisk::partition {
namespace {

using protocol::kFirstPassCompanion;
using protocol::kFirstPassUnit;
using protocol::kSecondPassCompanion;
using protocol::kSecondPassUnit;

constexpr wchar_t kGetTableFailed[] = L"Get Partition Table: Failed \r\n";
constexpr wchar_t kSetTableFailed[] = L"Set Partition Table: Failed \r\n";

void say(const wchar_t* line) { console::outWide(line); }

// The flows' progress on the trace: one line as each phase starts.
void phase(const wchar_t* what) { trace(0, L"volume: %ls\r\n", what); }
void formatting(int fileSystem) {
    const char* name = fileSystemName(fileSystem);
    const std::wstring wide = name ? std::wstring(name, name + std::strlen(name)) : L"an unknown file system";
    trace(0, L"volume: formatting %ls\r\n", wide.c_str());
}

// A stop the caller asked for, checked between the steps: traced as a phase.
bool stopRequested() {
    if (!stop::requested()) return false;
    phase(L"stopping on request");
    return true;
}

DeviceHandle open(const char* path, Pace& pace) {
    DeviceHandle volume = transport::openDevice(path);
    pace.follow(volume);
    return volume;
}

void close(DeviceHandle volume) {
    if (!transport::isInvalid(volume)) transport::closeDevice(volume);
}

// The device's table as read, the unit's pair of entries in it and what the
// device had there, and the writes that switch and restore the pair.
class TableSwitch {
public:
    TableSwitch(const char* path, Pace& pace) : path_(path), pace_(pace) {}

    int read(DeviceHandle volume) { return getPartTbl(volume, entries_, &count_); }

    // Finds the unit's entry d: each entry before the unit's counts once, or
    // twice when it stands for a unit with a companion. False when the pair
    // d, d+1 does not lie within the table.
    bool locate(int lun) {
        // d is at least the LUN index, so a LUN at or past the count has no pair.
        if (lun < 0 || lun >= count_) return false;
        int d = 0;
        for (int i = 0; i < lun; ++i) d += (entries_[2 * i + 1] & protocol::kTablePairedUnit) ? 2 : 1;
        if (d + 1 >= count_) return false;
        unit_ = d;
        a_ = entries_[2 * d + 1];
        b_ = entries_[2 * d + 3];
        return true;
    }

    int write(DeviceHandle volume, uint8_t unit, uint8_t companion) {
        entries_[2 * unit_ + 1] = unit;
        entries_[2 * unit_ + 3] = companion;
        return setPartTbl(volume, entries_, count_);
    }

    // Writes A and B back. A volume that could not be reopened is opened once
    // more for it, so that a failed reopen does not leave the table switched.
    int restore(DeviceHandle& volume) {
        phase(L"restoring the partition table");
        if (transport::isInvalid(volume)) volume = open(path_, pace_);
        return write(volume, a_, b_);
    }

    // Restores, closes and returns `code`; when the restoring write fails,
    // prints the set-table line and returns its code instead.
    int restoreAndClose(DeviceHandle volume, int code) {
        const int restored = restore(volume);
        close(volume);
        if (restored == UDISK_OK) return code;
        say(kSetTableFailed);
        return restored;
    }

private:
    const char* path_;
    Pace& pace_;
    unsigned char entries_[2 * protocol::kTableMaxEntries] = {};
    unsigned char count_ = 0;
    int unit_ = 0;
    uint8_t a_ = 0, b_ = 0;
};

// Switches the table for a pass: 0, or the code to return (the table restored when it was switched).
int switchTable(TableSwitch& table, DeviceHandle volume, uint8_t unit, uint8_t companion) {
    const int written = table.write(volume, unit, companion);
    if (written == UDISK_OK) return UDISK_OK;
    const int restored = table.restore(volume);
    close(volume);
    say(kSetTableFailed);
    return restored != UDISK_OK ? restored : written;
}

}  // namespace

int createEncryptedPartition(const char* path, int fileSystem, const char* label) {
    Pace pace;
    DeviceHandle volume = open(path, pace);
    if (transport::isInvalid(volume)) return UDISK_E_HANDLE;
    // The whole flow, across its reopens: the claim is the device's, not the handle's.
    const transport::Claim claim(volume);
    if (!claim.held()) {
        close(volume);
        return UDISK_E_TRANSFER;
    }

    const int lun = device::getLunIdx(volume);
    if (lun < 0) {
        close(volume);
        return lun;
    }
    unsigned char flags = 0;
    if (int result = partInfo(volume, &flags); result != UDISK_OK) {
        close(volume);
        return result;
    }
    if (!(flags & protocol::kEncryptedPartition)) {
        close(volume);
        return UDISK_E_NO_PARTITION;
    }
    if (label == nullptr) {
        close(volume);
        return UDISK_E_ARGUMENT;
    }

    TableSwitch table(path, pace);
    if (int result = table.read(volume); result != UDISK_OK) {
        close(volume);
        say(kGetTableFailed);
        return result;
    }
    if (!table.locate(lun)) {
        trace(0, L"cmdCreateEncryptedPartition no entry pair for LUN %d\r\n", lun);
        close(volume);
        return UDISK_E_NO_PARTITION;
    }
    if (stopRequested()) {
        close(volume);
        return UDISK_E_CANCELLED;
    }
    phase(L"switching the partition table for the first pass");
    const int switched = table.write(volume, kFirstPassUnit, kFirstPassCompanion);
    close(volume);
    if (switched != UDISK_OK) {
        say(kSetTableFailed);
        return switched;
    }

    // One pass, once its table is in force: the layout, then the format.
    // A stop asked for before either restores the table and ends the flow.
    const auto layOutAndFormat = [&](int passFileSystem) {
        volume = open(path, pace);
        // A reopen that fails is -2, as any reopen of the flow; the table is
        // restored through one more open.
        if (transport::isInvalid(volume)) return table.restoreAndClose(volume, UDISK_E_HANDLE);
        if (stopRequested()) return table.restoreAndClose(volume, UDISK_E_CANCELLED);
        phase(L"writing the boot record and layout");
        if (writeLayout(volume, pace) != UDISK_OK) return table.restoreAndClose(volume, UDISK_E_LAYOUT);
        close(volume);
        pace.sleep(2000);
        if (stopRequested()) return table.restoreAndClose(open(path, pace), UDISK_E_CANCELLED);
        formatting(passFileSystem);
        if (runFormat(passFileSystem, path, label, pace) != 0) {
            return table.restoreAndClose(open(path, pace), UDISK_E_FORMAT);
        }
        return UDISK_OK;
    };

    // First pass: the companion area, always FAT.
    pace.sleep(1000);
    if (int result = layOutAndFormat(kFileSystemFat); result != UDISK_OK) return result;

    // Second pass: the unit itself, with the caller's file system.
    pace.sleep(2000);
    volume = open(path, pace);
    if (transport::isInvalid(volume)) return table.restoreAndClose(volume, UDISK_E_HANDLE);
    if (stopRequested()) return table.restoreAndClose(volume, UDISK_E_CANCELLED);
    phase(L"switching the partition table for the second pass");
    if (int result = switchTable(table, volume, kSecondPassUnit, kSecondPassCompanion); result != UDISK_OK) {
        return result;
    }
    close(volume);
    pace.sleep(2000);
    if (int result = layOutAndFormat(fileSystem); result != UDISK_OK) return result;

    // The device's own configuration again.
    pace.sleep(1000);
    volume = open(path, pace);
    const bool reopened = !transport::isInvalid(volume);
    if (int result = table.restore(volume); result != UDISK_OK) {
        close(volume);
        say(kSetTableFailed);
        return result;
    }
    if (!reopened) {
        close(volume);
        return UDISK_E_HANDLE;
    }
    const bool reread = transport::updateDiskProperties(volume);
    close(volume);
    return reread ? UDISK_OK : UDISK_E_TRANSFER;
}

int formatOrdinaryPartition(int driveLetter, int fileSystem, const char* label) {
    if (label == nullptr) return UDISK_E_ARGUMENT;
    const std::string path = platform::services().drivePath(static_cast<char>(driveLetter & 0xFF));
    Pace pace;
    DeviceHandle volume = open(path.c_str(), pace);
    if (rejectInvalidHandle(volume)) return UDISK_E_HANDLE;
    const transport::Claim claim(volume);  // as above
    if (!claim.held()) {
        close(volume);
        return UDISK_E_TRANSFER;
    }
    unsigned char flags = 0;
    if (int result = partInfo(volume, &flags); result != UDISK_OK) {
        close(volume);
        return result;
    }
    if (flags & protocol::kSpecialPartitions) {
        close(volume);
        return UDISK_E_NO_PARTITION;
    }
    close(volume);
    pace.sleep(2000);
    if (stopRequested()) return UDISK_E_CANCELLED;
    volume = open(path.c_str(), pace);
    phase(L"writing the boot record and layout");
    const int laidOut = writeLayout(volume, pace);
    close(volume);
    if (laidOut != UDISK_OK) return UDISK_E_LAYOUT;
    pace.sleep(2000);
    if (stopRequested()) return UDISK_E_CANCELLED;
    formatting(fileSystem);
    return runFormat(fileSystem, path.c_str(), label, pace) == 0 ? UDISK_OK : UDISK_E_FORMAT;
}

}  // namespace udisk::partition
