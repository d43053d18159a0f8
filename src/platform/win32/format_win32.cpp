// SPDX-License-Identifier: Apache-2.0
#include "platform/win32/format_win32.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace udisk::platform::win32 {
namespace {

// Formats a volume by loading the system's format library, finding its entry point and running it
// with progress sent to the caller's receiver. The system calls go through a replaceable table
// guarded by a mutex, while the receiver sits in a global that is set only around the call.
constexpr char kVirtualPrefix[] = "virtual:";

std::mutex& systemMutex() {
    // Allocated and never deleted, so it stays usable while other static objects are being
    // destroyed.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
FormatSystem& current() {
    static FormatSystem* system = new FormatSystem(systemFormat());
    return *system;
}

// FormatEx's callback carries no context: the reports go to the running
// format's receiver. Formats are serialised by their caller (formatSerial).
const FormatReport* g_report = nullptr;

BOOLEAN __stdcall reportBack(DWORD command, DWORD subAction, PVOID data) {
    // With no format running there is no receiver, and the answer is FALSE.
    return g_report && (*g_report)(command, subAction, data) ? TRUE : FALSE;
}

std::wstring ansiToWide(const std::string& text) {
    if (text.empty()) return {};
    // The first call only measures; the explicit length keeps a terminator out of the count.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

}  // namespace

FormatSystem systemFormat() {
    FormatSystem system;
    system.load = [] { return ::LoadLibraryA("fmifs.dll"); };
    system.find = [](HMODULE module) {
        return reinterpret_cast<FormatExFn>(reinterpret_cast<void*>(::GetProcAddress(module, "FormatEx")));
    };
    system.free = [](HMODULE module) { ::FreeLibrary(module); };
    system.driveType = [](const char* drive) { return ::GetDriveTypeA(drive); };
    return system;
}

FormatSystem setFormatSystem(FormatSystem replacement) {
    std::lock_guard<std::mutex> lock(systemMutex());
    FormatSystem previous = current();
    current() = replacement.load ? std::move(replacement) : systemFormat();
    return previous;
}

bool format(const FormatJob& job, const FormatReport& report) {
    if (job.volume.rfind(kVirtualPrefix, 0) == 0) {
        ::SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    FormatSystem system;
    {
        std::lock_guard<std::mutex> lock(systemMutex());
        // Copied so the lock is not held during a long format; a replacement made meanwhile
        // affects only later formats.
        system = current();
    }
    const std::string drive = job.volume.size() > 4 ? job.volume.substr(4) : std::string();
    HMODULE library = system.load();
    if (!library) return false;
    FormatExFn formatEx = system.find(library);
    if (!formatEx) {
        system.free(library);
        return false;
    }
    const DWORD media = system.driveType(drive.c_str()) == DRIVE_FIXED ? kMediaHardDisk : kMediaRemovable;
    std::wstring wideDrive = ansiToWide(drive), name = ansiToWide(job.fileSystem), label = ansiToWide(job.label);
    // Runs only once the library and its entry are found, right before formatting starts.
    if (job.ready) job.ready();
    g_report = &report;
    formatEx(wideDrive.data(), media, name.data(), label.data(), job.quick ? TRUE : FALSE, job.clusterSize, reportBack);
    g_report = nullptr;
    system.free(library);
    // FormatEx returns nothing, so true means it was run; its outcome arrives only through the
    // reports.
    return true;
}

}  // namespace udisk::platform::win32
