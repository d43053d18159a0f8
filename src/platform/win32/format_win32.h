// SPDX-License-Identifier: Apache-2.0
// The Windows format service: FormatEx of the format service library
// fmifs.dll, loaded at run time for each format.
#pragma once

#include <windows.h>

#include <functional>

#include "platform/platform.h"

namespace udisk::platform::win32 {

// FormatEx's callback and the entry itself (both __stdcall, as fmifs.dll has them).
using FormatCallback = BOOLEAN(__stdcall*)(DWORD command, DWORD subAction, PVOID data);
using FormatExFn = VOID(__stdcall*)(PWCHAR drive, DWORD mediaType, PWCHAR fileSystem, PWCHAR label, BOOL quick,
                                    DWORD clusterSize, FormatCallback callback);

constexpr DWORD kMediaRemovable = 11;  // FMIFS_REMOVABLE
constexpr DWORD kMediaHardDisk = 12;   // FMIFS_HARDDISK

// What the service asks of the system; tests replace it.
struct FormatSystem {
    std::function<HMODULE()> load;                     // LoadLibraryA("fmifs.dll")
    std::function<FormatExFn(HMODULE)> find;           // GetProcAddress(module, "FormatEx")
    std::function<void(HMODULE)> free;                 // FreeLibrary
    std::function<UINT(const char* drive)> driveType;  // GetDriveTypeA
};
FormatSystem systemFormat();
// Replaces what the service uses (an empty one restores the system's); returns the previous one.
FormatSystem setFormatSystem(FormatSystem replacement);

// Formats the drive part of the job's volume path (the path without its
// first four characters: "\\.\E:" gives "E:"): media type 12 for a fixed
// drive, else 11; drive, file-system name and label to UTF-16 through the
// ANSI code page; FormatEx with the service's reports passed to `report`.
// False (no report) when fmifs.dll or its FormatEx is missing, or for a
// virtual device's volume, which Windows cannot format.
bool format(const FormatJob& job, const FormatReport& report);

}  // namespace udisk::platform::win32
