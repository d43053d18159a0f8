// SPDX-License-Identifier: Apache-2.0
// The result codes of the exported commands in one table: each code with its
// UDISK_E_* name and its meaning in words. UdiskResultText and the udisk tool
// read it. A code that means different things in different command families
// has one row per family, and its exported text names every meaning.
#pragma once

#include <string_view>

#include "udiskapi.h"

namespace udisk::results {

// The command families, as the library's folders group the commands.
enum class Family { Any, Transport, Device, Partition, Access, Hidden, Sm2 };

struct Row {
    int code;
    const char* name;  // the header's macro
    Family family;     // the family whose commands mean this; Any: every command
    const char* text;
};

#define UDISK_RESULT_ROW(macro, family, text) \
    Row { macro, #macro, Family::family, text }

inline constexpr Row kRows[] = {
    UDISK_RESULT_ROW(UDISK_OK, Any, "success"),
    UDISK_RESULT_ROW(UDISK_E_ANSWER, Any, "the device answered, but not as required, or a host-side step failed"),
    UDISK_RESULT_ROW(UDISK_E_HANDLE, Any, "invalid device handle"),
    UDISK_RESULT_ROW(UDISK_E_ARGUMENT, Any, "a buffer, length or selector is missing or out of range"),
    UDISK_RESULT_ROW(UDISK_E_TRANSFER, Any, "the transfer failed"),
    UDISK_RESULT_ROW(UDISK_E_REFUSED, Access, "the device refuses further attempts"),
    UDISK_RESULT_ROW(UDISK_E_REFUSED, Sm2, "no host key pair exists"),
    UDISK_RESULT_ROW(UDISK_E_DECRYPT, Sm2, "host-side decryption failed"),
    UDISK_RESULT_ROW(UDISK_E_IMAGE_SIZE, Partition, "the image file is 4 GiB or larger"),
    UDISK_RESULT_ROW(UDISK_E_IMAGE_FILE, Any, "the image file could not be read"),
    UDISK_RESULT_ROW(UDISK_E_LAYOUT, Any, "the boot record and layout could not be written"),
    UDISK_RESULT_ROW(UDISK_E_FORMAT, Any, "the volume could not be formatted"),
    UDISK_RESULT_ROW(UDISK_E_NO_PARTITION, Any, "the device lacks the partition this needs"),
    UDISK_RESULT_ROW(UDISK_E_CANCELLED, Any, "cancelled"),
};

#undef UDISK_RESULT_ROW

// The exported text of each code that has rows for several families.
struct SharedText {
    int code;
    const char* text;
};

inline constexpr SharedText kSharedTexts[] = {
    {UDISK_E_REFUSED, "the device refuses further attempts, or no host key pair exists"},
    {UDISK_E_DECRYPT, "host-side decryption failed, or the image file is 4 GiB or larger"},
};

inline constexpr const char* kAnswerText = "an answer of the device";
inline constexpr const char* kUnknownText = "unknown result";

// The text of UdiskResultText: never null.
constexpr const char* text(int code) {
    if (code > 0) return kAnswerText;
    for (const SharedText& shared : kSharedTexts) {
        if (shared.code == code) return shared.text;
    }
    for (const Row& row : kRows) {
        if (row.code == code) return row.text;
    }
    return kUnknownText;
}

// The meaning of `code` in the commands of `family`, where that family has a
// row of its own for the code; else null (the exported text applies).
constexpr const char* familyText(int code, Family family) {
    for (const Row& row : kRows) {
        if (row.code == code && row.family == family && family != Family::Any) return row.text;
    }
    return nullptr;
}

struct Command {
    const char* name;  // the export
    Family family;
};

// Every export, built or with its ordinal reserved, by family.
inline constexpr Command kCommands[] = {
    {"OpenDevice", Family::Transport},
    {"CloseDevice", Family::Transport},
    {"SetTraceSink", Family::Transport},
    {"UdiskSetConsoleReceiver", Family::Transport},
    {"UdiskResultText", Family::Transport},
    {"UdiskVersion", Family::Transport},
    {"UdiskLastCallInfo", Family::Transport},
    {"UdiskResultTextFor", Family::Transport},
    {"UdiskSetWireReceiver", Family::Transport},
    {"UdiskResultName", Family::Transport},
    {"cmdGetTotalSectorCnt", Family::Device},
    {"UdiskGetTotalSectorCount64", Family::Device},
    {"cmdGetLunIdx", Family::Device},
    {"cmdGetChipid", Family::Device},
    {"cmdGetFirmwareVersion", Family::Device},
    {"cmdGetDevVidPidSn", Family::Device},
    {"cmdGetDevVenderProduct", Family::Device},
    {"cmdIsQueltDev", Family::Device},
    {"cmdSetPidVidSnVersionVendorProductdescriptor", Family::Device},
    {"cmdSetVendorProductdescriptor", Family::Device},
    {"cmdUSBReset", Family::Device},
    {"cmdChipReset", Family::Device},
    {"cmdGetPartTbl", Family::Partition},
    {"cmdSetPartTbl", Family::Partition},
    {"cmdPartInfo", Family::Partition},
    {"cmdSetPartInfo", Family::Partition},
    {"cmdUpdataTempReadOnly", Family::Partition},
    {"cmdGetHidePartSize", Family::Partition},
    {"cmdHiddenPartMaxLBA", Family::Partition},
    {"cmdGetLimitedHidePartSize", Family::Partition},
    {"cmdHidePartitionPoints", Family::Partition},
    {"cmdWriteISO", Family::Partition},
    {"cmdWriteRestoreISO", Family::Partition},
    {"UdiskWriteISO", Family::Partition},
    {"UdiskWriteRestoreISO", Family::Partition},
    {"cmdFormatOrdinaryPartition", Family::Partition},
    {"cmdCreateEncryptedPartition", Family::Partition},
    {"UdiskStopVolumeFlow", Family::Partition},
    {"cmdLogin", Family::Access},
    {"cmdLogout", Family::Access},
    {"cmdChangePasswd", Family::Access},
    {"cmdHideRWPassword", Family::Access},
    {"cmdChangeHideRWPassword", Family::Access},
    {"cmdHideRPassword", Family::Access},
    {"cmdChangeHideRPassword", Family::Access},
    {"cmdAdministratorPassword", Family::Access},
    {"cmdChangeAdministratorPassword", Family::Access},
    {"cmdVerifyConfiguratorPassword", Family::Access},
    {"cmdChangeConfiguratorPassword", Family::Access},
    {"cmdConfigOver", Family::Access},
    {"cmdUpdateSM1", Family::Access},
    {"cmdCloseHideR", Family::Access},
    {"cmdCloseHideRW", Family::Access},
    {"cmdInitUDisk", Family::Access},
    {"cmdHiddenPartWr", Family::Hidden},
    {"cmdHiddenPartRd", Family::Hidden},
    {"cmdHiddenPartRd_OOB", Family::Hidden},
    {"cmdLimitedHiddenPartWr", Family::Hidden},
    {"cmdLimitedHiddenPartRead", Family::Hidden},
    {"cmdBeginUpdateData", Family::Hidden},
    {"cmdEndUpdateData", Family::Hidden},
    {"cmdSetDataAdd", Family::Hidden},
    {"cmdGetDataAdd", Family::Hidden},
    {"cmdSetDataCut", Family::Hidden},
    {"cmdGetDataCut", Family::Hidden},
    {"cmdSetInitialAdd", Family::Hidden},
    {"cmdSetInitialCut", Family::Hidden},
    {"cmdGetRandom", Family::Sm2},
    {"cmdFirmwareToGenerateKeyPair", Family::Sm2},
    {"cmdSendGenerateECKey", Family::Sm2},
    {"cmdSendBuf", Family::Sm2},
    {"cmdUsbSignPcVerify", Family::Sm2},
    {"cmdPCSignUsbVerify", Family::Sm2},
    {"cmdUsbEncPcDec", Family::Sm2},
    {"UdiskImportHostKey", Family::Sm2},
    {"UdiskExportHostKey", Family::Sm2},
    {"UdiskLastDeviceVerdict", Family::Sm2},
};

// The family of an export by its name; Any for a name that is not one.
constexpr Family familyOf(std::string_view command) {
    for (const Command& c : kCommands) {
        if (command == c.name) return c.family;
    }
    return Family::Any;
}

// The meaning of `code` as the export `command` means it: the family's own
// text where its family has one, else the exported text. Never null.
constexpr const char* textFor(int code, std::string_view command) {
    if (const char* own = familyText(code, familyOf(command))) return own;
    return text(code);
}

// The header's macro for `code` as the export `command` means it;
// "answer" for a positive code, "unknown" for one the library does not return.
constexpr const char* nameFor(int code, std::string_view command) {
    if (code > 0) return "answer";
    const Family family = familyOf(command);
    const char* general = nullptr;
    for (const Row& row : kRows) {
        if (row.code != code) continue;
        if (row.family == family) return row.name;
        if (row.family == Family::Any || !general) general = row.name;
    }
    return general ? general : "unknown";
}

}  // namespace udisk::results
