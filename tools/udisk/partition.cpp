// SPDX-License-Identifier: Apache-2.0
// udisk partitions, readonly on|off, hidden size, hidden split POINT: the
// partition table and flags, temporary read-only mode and the hidden sizes.
#include <cstdio>
#include <sstream>

#include "cli.h"
#include "os/os.h"
#include "progress.h"

namespace udisk::cli {
namespace {

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// The entry pair of the encrypted partition's unit, found as the volume
// flow finds it: each entry before the unit's counts once, or twice when bit
// 0 of its second byte says its unit has a companion area. -1 when the pair
// is not within the table.
int unitEntry(const unsigned char* table, unsigned count, int lun) {
    if (lun < 0 || lun >= static_cast<int>(count)) return -1;
    int d = 0;
    for (int i = 0; i < lun; ++i) d += (table[2 * i + 1] & 0x01) ? 2 : 1;
    return d + 1 < static_cast<int>(count) ? d : -1;
}

// What an entry is, in words, as far as the host can tell: the entries of
// the encrypted partition's unit, and whether a volume create-encrypted
// left them switched for one of its passes. The bytes' meaning is the device's.
std::vector<std::string> entryKinds(const unsigned char* table, unsigned count, int lun) {
    std::vector<std::string> kinds(count, "an entry of another unit");
    const int d = unitEntry(table, count, lun);
    if (d < 0) return kinds;
    const std::string unit = "unit " + std::to_string(lun);
    // Before the pair: one entry a unit when none has a companion, else units 0 to lun - 1 between them.
    for (int i = 0; i < d; ++i) {
        kinds[static_cast<size_t>(i)] =
            d == lun ? "unit " + std::to_string(i) : "an entry of units 0 to " + std::to_string(lun - 1);
    }
    for (unsigned i = static_cast<unsigned>(d) + 2; i < count; ++i) kinds[i] = "an entry of a unit after " + unit;
    kinds[static_cast<size_t>(d)] = "the encrypted partition (" + unit + ")";
    kinds[static_cast<size_t>(d) + 1] = "the encrypted partition's companion area";
    const unsigned char a = table[2 * d + 1], b = table[2 * d + 3];
    const char* pass = a == 0x01 && b == 0x20 ? "first" : a == 0x21 && b == 0x00 ? "second" : nullptr;
    if (pass) {
        for (int i : {d, d + 1}) {
            kinds[static_cast<size_t>(i)] += std::string(", switched for the ") + pass +
                                             " pass of volume create-encrypted (udisk volume recover puts it back)";
        }
    }
    return kinds;
}

void partitions(Session& session) {
    DeviceHandle device = session.device();
    unsigned char table[16] = {};
    unsigned char count = 0;
    check(cmdGetPartTbl(device, table, &count), "cmdGetPartTbl");
    unsigned char flags = 0;
    check(cmdPartInfo(device, &flags), "cmdPartInfo");
    const int lun = cmdGetLunIdx(device);
    const std::vector<std::string> kinds = entryKinds(table, count, lun);

    // Sizes the device and the system tell.
    Json sizes = Json::object();
    std::vector<std::string> sized;
    auto size = [&](const char* key, const std::string& name, uint64_t bytes) {
        sizes[key] = bytes;
        sized.push_back(name + " " + byteText(bytes));
    };
    uint64_t sectors = 0;
    if (UdiskGetTotalSectorCount64(device, &sectors) == UDISK_OK) size("deviceBytes", "device", sectors * 512);
    unsigned int hidden = 0, limited = 0;
    if (cmdGetHidePartSize(device, &hidden) == UDISK_OK && cmdGetLimitedHidePartSize(device, &limited) == UDISK_OK) {
        size("hiddenBytes", "hidden partition", uint64_t{hidden} * 1024);
        size("limitedHiddenBytes", "limited hidden partition", uint64_t{limited} * 1024);
    }
    const bool encrypted = flags & 0x01, cdrom = flags & 0x02;
    if (cdrom) {
        std::string why;
        const std::optional<Json> state = virtualState(session.devicePath());
        std::optional<uint64_t> cdromBytes;
        if (state && state->contains("cdrom") && (*state)["cdrom"].value("sectors", Json()).is_number_unsigned()) {
            cdromBytes = (*state)["cdrom"]["sectors"].get<uint64_t>() * 512;
        } else if (!state) {
            cdromBytes = os::cdromUnitBytes(session.devicePath(), why);
        }
        if (cdromBytes) size("cdromBytes", "CD-ROM partition", *cdromBytes);
    }

    Json entries = Json::array();
    std::ostringstream text;
    text << "partition table: " << static_cast<unsigned>(count) << (count == 1 ? " entry" : " entries") << "\n";
    for (unsigned i = 0; i < count; ++i) {
        entries.push_back(Json::array({table[2 * i], table[2 * i + 1]}));
        text << "  entry " << i << ": " << kinds[i];
        if (session.options.verbose)
            text << " (bytes " << hexByte(table[2 * i]) << " " << hexByte(table[2 * i + 1]) << ")";
        text << "\n";
    }
    Json out{{"entries", entries},
             {"entryKinds", kinds},
             {"lunIndex", lun >= 0 ? Json(lun) : Json(nullptr)},
             {"flags", flags},
             {"encryptedPartition", encrypted},
             {"cdromPartition", cdrom},
             {"specialPartitions", (flags & 0x0F) != 0},
             {"sizes", sizes}};
    text << "partitions: encrypted partition " << (encrypted ? "present" : "absent") << ", CD-ROM partition "
         << (cdrom ? "present" : "absent");
    if (session.options.verbose) text << " (flags " << hexByte(flags) << ")";
    if (!sized.empty()) {
        text << "\nsizes: ";
        for (size_t i = 0; i < sized.size(); ++i) text << (i ? ", " : "") << sized[i];
    }
    session.print(out, text.str());
}

void hiddenSize(Session& session) {
    DeviceHandle device = session.device();
    unsigned int hidden = 0, maxAddress = 0, limited = 0;
    check(cmdGetHidePartSize(device, &hidden), "cmdGetHidePartSize");
    check(cmdHiddenPartMaxLBA(device, &maxAddress), "cmdHiddenPartMaxLBA");
    check(cmdGetLimitedHidePartSize(device, &limited), "cmdGetLimitedHidePartSize");
    std::ostringstream text;
    text << "hidden partition:         " << hidden << " KiB\n"
         << "limited hidden partition: " << limited << " KiB\n"
         << "hidden storage (max address): " << maxAddress << " KiB";
    session.print(Json{{"hiddenKiB", hidden}, {"limitedHiddenKiB", limited}, {"maxAddress", maxAddress}}, text.str());
}

struct ReadonlyOptions {
    std::string mode;
};

void readonly(Session& session, const ReadonlyOptions& o) {
    const bool on = o.mode == "on";
    check(cmdUpdataTempReadOnly(session.device(), on ? 1 : 0), "cmdUpdataTempReadOnly");
    session.print(Json{{"tempReadOnly", on}}, on ? "temporary read-only mode on" : "temporary read-only mode off");
}

struct HiddenSplitOptions {
    std::string point;
};

void hiddenSplit(Session& session, const HiddenSplitOptions& o) {
    DeviceHandle device = session.device();
    // The point lies within the hidden storage, whose size the device tells.
    unsigned int storage = 0;
    check(cmdHiddenPartMaxLBA(device, &storage), "cmdHiddenPartMaxLBA");
    const auto point = static_cast<unsigned int>(parseNumber(o.point, 0, 0x7FFFFFFFull, "POINT"));
    if (point > storage) {
        throw Failure{"POINT must be 0 to " + std::to_string(storage) + ", not '" + o.point +
                          "': the hidden storage has " + std::to_string(storage) + " KiB (udisk hidden size)",
                      kUsage};
    }
    confirm(session, "the hidden partitions are divided anew at " + std::to_string(point) +
                         " KiB: data in them may no longer be where it was");
    check(cmdHidePartitionPoints(device, point), "cmdHidePartitionPoints");
    session.print(Json{{"point", point}}, "hidden partition split moved to " + std::to_string(point) + " KiB");
}

}  // namespace

void addPartitionCommands(CLI::App& app, Session& session) {
    addCommand(app, session, "partitions", "Show the partition table entries and the partition flags", partitions);

    auto [readonlyCommand, readonlyOptions] =
        addCommand<ReadonlyOptions>(app, session, "readonly", "Switch temporary read-only mode on or off", readonly);
    readonlyCommand->add_option("MODE", readonlyOptions.mode, "on or off")->required()->check(oneOf({"on", "off"}));

    CLI::App* hidden = addGroup(app, session, "hidden", kHiddenGroupText);
    addCommandWithAliases(*hidden, session, "size", "Show the sizes of the hidden partitions (KiB)",
                          [](CLI::App*, NoOptions&) {}, hiddenSize, {{&app, "hidden-size"}});
    addCommandWithAliases<HiddenSplitOptions>(
        *hidden, session, "split", "Move the point that divides the hidden partitions (KiB)",
        [](CLI::App* split, HiddenSplitOptions& o) {
            split->add_option("POINT", o.point, "size of the hidden partition in KiB")->required();
        },
        hiddenSplit, {{&app, "hidden-split"}});
}

}  // namespace udisk::cli
