// udisk partitions, readonly on|off, hidden size, hidden split POINT: the
// partition table and flags, temporary read-only mode and the hidden sizes.
#include <cstdio>
#include <sstream>

#include "cli.h"

namespace udisk::cli {
namespace {

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

void partitions(Session& session) {
    DeviceHandle device = session.device();
    unsigned char table[16] = {};
    unsigned char count = 0;
    check(cmdGetPartTbl(device, table, &count), "cmdGetPartTbl");
    unsigned char flags = 0;
    check(cmdPartInfo(device, &flags), "cmdPartInfo");

    Json entries = Json::array();
    std::ostringstream text;
    text << "partition table: " << static_cast<unsigned>(count) << (count == 1 ? " entry" : " entries") << "\n";
    for (unsigned i = 0; i < count; ++i) {
        entries.push_back(Json::array({table[2 * i], table[2 * i + 1]}));
        text << "  entry " << i << ": " << hexByte(table[2 * i]) << " " << hexByte(table[2 * i + 1]) << "\n";
    }
    const bool encrypted = flags & 0x01, cdrom = flags & 0x02;
    Json out{{"entries", entries},
             {"flags", flags},
             {"encryptedPartition", encrypted},
             {"cdromPartition", cdrom},
             {"specialPartitions", (flags & 0x0F) != 0}};
    text << "flags: " << hexByte(flags) << "\n"
         << "  encrypted partition: " << (encrypted ? "present" : "absent") << "\n"
         << "  CD-ROM partition:    " << (cdrom ? "present" : "absent");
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
    session.print(Json{{"hiddenKiB", hidden}, {"limitedHiddenKiB", limited}, {"maxAddress", maxAddress}},
                  text.str());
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
    const auto point = static_cast<unsigned int>(parseNumber(o.point, 0, 0x7FFFFFFFull, "POINT"));
    DeviceHandle device = session.device();
    confirm(session, "the hidden partitions are divided anew at " + std::to_string(point) +
                         " KiB: data in them may no longer be where it was");
    check(cmdHidePartitionPoints(device, point), "cmdHidePartitionPoints");
    session.print(Json{{"point", point}}, "hidden partition split moved to " + std::to_string(point) + " KiB");
}

}  // namespace

void addPartitionCommands(CLI::App& app, Session& session) {
    addCommand(app, session, "partitions", "Show the partition table entries and the partition flags", partitions);

    auto [readonlyCommand, readonlyOptions] = addCommand<ReadonlyOptions>(
        app, session, "readonly", "Switch temporary read-only mode on or off", readonly);
    readonlyCommand->add_option("MODE", readonlyOptions.mode, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));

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
