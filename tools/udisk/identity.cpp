// SPDX-License-Identifier: Apache-2.0
// udisk info: every identity query of the device.
#include <cstring>
#include <sstream>

#include "cli.h"

namespace udisk::cli {
namespace {

// Printable text of a fixed field (up to its first zero byte).
std::string fieldText(const char* data, size_t count) {
    // The bound on count matters because a field may fill all its bytes with no zero at the end.
    // Nine serial number bytes without a zero give nine characters, and a zero in the first byte
    // gives an empty string.
    size_t n = 0;
    while (n < count && data[n] != '\0') ++n;
    return std::string(data, n);
}

// Runs all queries first and prints once at the end, so a query that throws leaves no half-written
// report. The JSON document is filled before the text, which takes its strings back out of it.
void info(Session& session) {
    DeviceHandle device = session.device();
    Json out{{"device", session.devicePath()}};

    // Both buffers start zeroed and have 16 bytes, of which at most 15 are shown below.
    char vendor[16] = {}, product[16] = {};
    check(cmdGetDevVenderProduct(device, vendor, product), "cmdGetDevVenderProduct");
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9] = {};
    check(cmdGetDevVidPidSn(device, &vid, &pid, sn), "cmdGetDevVidPidSn");
    unsigned char chip[8] = {}, version[8] = {};
    check(cmdGetChipid(device, chip), "cmdGetChipid");
    check(cmdGetFirmwareVersion(device, version), "cmdGetFirmwareVersion");
    // Every 32-bit count: the int query cannot return counts from 2^31 on.
    uint64_t sectors = 0;
    check(UdiskGetTotalSectorCount64(device, &sectors), "UdiskGetTotalSectorCount64");
    int lun = check(cmdGetLunIdx(device), "cmdGetLunIdx");
    // Two results are normal here: UDISK_OK means yes and UDISK_E_ANSWER means no. Any other code
    // goes through check like the queries above.
    int maker = cmdIsQueltDev(device);
    if (maker != UDISK_OK && maker != UDISK_E_ANSWER) check(maker, "cmdIsQueltDev");

    out["vendor"] = fieldText(vendor, 15);
    out["product"] = fieldText(product, 15);
    out["vendorId"] = vid;
    out["productId"] = pid;
    out["serialNumber"] = fieldText(reinterpret_cast<const char*>(sn), 9);
    out["chipId"] = hex(chip, 8);
    out["firmwareVersion"] = fieldText(reinterpret_cast<const char*>(version), 8);
    // The hex form keeps all eight bytes, including those after a zero, where the text form stops.
    out["firmwareVersionHex"] = hex(version, 8);
    out["sectors"] = sectors;
    // The product is 64 bits wide because sectors is: 8388608 sectors give 4294967296 bytes, which
    // would wrap to 0 in 32 bits.
    out["capacityBytes"] = sectors * 512u;
    out["lunIndex"] = lun;
    out["makersDevice"] = maker == UDISK_OK;

    std::ostringstream text;
    char ids[32];
    std::snprintf(ids, sizeof ids, "0x%04X / 0x%04X", vid, pid);
    // MiB are rounded down by the integer division: 3000 sectors are 1536000 bytes and show as 1
    // MiB.
    text << "device:           " << session.devicePath() << "\n"
         << "vendor:           " << out["vendor"].get<std::string>() << "\n"
         << "product:          " << out["product"].get<std::string>() << "\n"
         << "USB vid / pid:    " << ids << "\n"
         << "serial number:    " << out["serialNumber"].get<std::string>() << "\n"
         << "chip id:          " << out["chipId"].get<std::string>() << "\n"
         << "firmware version: " << out["firmwareVersion"].get<std::string>() << " ("
         << out["firmwareVersionHex"].get<std::string>() << ")\n"
         << "capacity:         " << sectors << " sectors (" << sectors * 512u / (1024 * 1024) << " MiB)\n"
         << "LUN index:        " << lun << "\n"
         << "maker's device:   " << (maker == UDISK_OK ? "yes" : "no");
    session.print(out, text.str());
}

}  // namespace

void addIdentityCommands(CLI::App& app, Session& session) {
    addCommand(app, session, "info",
               "Show the device's identity: strings, USB ids, serial number, chip id, firmware version, capacity, "
               "LUN index, maker check",
               info);
}

}  // namespace udisk::cli
