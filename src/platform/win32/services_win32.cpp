// SPDX-License-Identifier: Apache-2.0
// The platform's own services on Windows.
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/stdio_console.h"
#include "platform/win32/format_win32.h"
#include "platform/win32/win32_link.h"

namespace udisk::platform {
namespace {

// Wide to narrow in a code page, cut to `capacity` bytes.
std::string wideToCodePage(UINT codePage, const wchar_t* text, size_t count) {
    // WideCharToMultiByte fails on a length of zero, so empty text is answered before the call.
    // The result holds the whole converted text; utf16ToOem does its own cutting.
    if (count == 0) return {};
    // With no output buffer the call only counts bytes. The length is passed explicitly, so no
    // terminator is expected in the text or counted in the result.
    const int needed = ::WideCharToMultiByte(codePage, 0, text, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    ::WideCharToMultiByte(codePage, 0, text, static_cast<int>(count), out.data(), needed, nullptr, nullptr);
    return out;
}

// What an opened file is, when it is no file of a disk: a pipe, a console or
// NUL, a device opened by its \\.\ name.
const wchar_t* kindOf(HANDLE file, const char* path) {
    // The handle's type is asked first because it needs no name. Only FILE_TYPE_DISK goes on to
    // the checks below, since raw volumes and directories can report that type as well.
    switch (::GetFileType(file)) {
        case FILE_TYPE_PIPE: return L"a pipe";
        case FILE_TYPE_CHAR: return L"a character device";
        case FILE_TYPE_DISK: break;
        default: return L"not a file";
    }
    // The comparisons cover the 4 characters of the device prefix and the 14 of the GLOBALROOT
    // one. A long path such as \\?\C:\disk.img matches neither and still counts as an ordinary
    // file.
    if (std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "\\\\?\\GLOBALROOT", 14) == 0) return L"a device";
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(file, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return L"a directory";
    }
    // Null means an ordinary file, and irregular() passes that on. A failed attribute query ends
    // here too, so it does not make a file irregular.
    return nullptr;
}

// Owns the handle from construction and closes it once, in the destructor. The kind is a pointer
// to one of kindOf's string literals, so it is never freed.
class Win32ImageFile : public ImageFile {
public:
    Win32ImageFile(HANDLE file, const wchar_t* kind) : file_(file), kind_(kind) {}
    ~Win32ImageFile() override { ::CloseHandle(file_); }

    bool size(uint64_t& bytes) override {
        LARGE_INTEGER value{};
        if (!::GetFileSizeEx(file_, &value)) return false;
        bytes = static_cast<uint64_t>(value.QuadPart);
        return true;
    }

    bool read(uint8_t* out, uint32_t capacity, uint32_t& got) override {
        // ReadFile may return less than asked before the end of the file.
        got = 0;
        // A successful read of 0 bytes marks the end of the file. With 1000 bytes left and a
        // capacity of 65536, the first pass gets 1000 and the second gets 0, so the result is true
        // with got at 1000. Callers must therefore compare got with capacity; false means a read
        // failed, and got then counts what came before.
        while (got < capacity) {
            DWORD n = 0;
            if (!::ReadFile(file_, out + got, capacity - got, &n, nullptr)) return false;
            if (n == 0) break;
            got += n;
        }
        return true;
    }

    const wchar_t* irregular() override { return kind_; }

private:
    HANDLE file_;
    const wchar_t* kind_;
};

class Win32Services : public Services {
public:
    std::unique_ptr<Link> open(const char* path) override {
        // A path that virtualDirectory recognises never reaches CreateFileA; the others are opened
        // as real devices.
        if (const char* directory = virtualDirectory(path)) return openVirtual(directory);
        return win32::openPath(path);
    }

    void sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    std::unique_ptr<ImageFile> openImage(const char* path) override {
        // Sharing for writing lets the open succeed while another program holds the image open for
        // writing. The image itself is opened for reading only.
        HANDLE file = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<Win32ImageFile>(file, kindOf(file, path));
    }

    // Windows keeps this value per thread, and later system calls may overwrite it, so it has to
    // be read right after the failure.
    uint32_t lastError() override { return ::GetLastError(); }
    void setLastError(uint32_t code) override { ::SetLastError(code); }

    std::wstring errorText(uint32_t code) override {
        wchar_t* message = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
        // cast pointer, so LocalFree must release it after the copy. IGNORE_INSERTS leaves marks
        // such as %1 in place, as no arguments are passed for them. A code without a message gives
        // an empty string.
        const DWORD n = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
            MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message), 0, nullptr);
        std::wstring text = n > 0 && message ? std::wstring(message, n) : std::wstring();
        if (message) ::LocalFree(message);
        return text;
    }

    uint32_t invalidHandleError() override { return ERROR_INVALID_HANDLE; }

    // Returns the number of characters stored and adds no terminator, so the caller must use the
    // count.
    size_t narrowToWide(const char* text, size_t length, wchar_t* out, size_t capacity) override {
        if (length == 0 || capacity == 0) return 0;
        // The system says how many characters the text needs; at most
        // `capacity` of them are kept.
        const int needed = ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
        if (needed <= 0) return 0;
        if (static_cast<size_t>(needed) <= capacity) {
            return static_cast<size_t>(::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out, needed));
        }
        // MultiByteToWideChar fails when the buffer is too small instead of filling what fits.
        // Text that needs 25 characters with a capacity of 10 is therefore converted whole here,
        // and the first 10 are copied.
        std::vector<wchar_t> all(static_cast<size_t>(needed));
        ::MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), all.data(), needed);
        std::memcpy(out, all.data(), capacity * sizeof(wchar_t));
        return capacity;
    }

    size_t utf16ToOem(const char16_t* text, size_t count, char* out, size_t capacity) override {
        static_assert(sizeof(wchar_t) == sizeof(char16_t));
        // The assertion above is what lets UTF-16 units be passed as wchar_t. Capacity counts
        // bytes of the converted text, not characters: 12 bytes with a capacity of 8 store 8 and
        // return 8.
        std::string oem = wideToCodePage(CP_OEMCP, reinterpret_cast<const wchar_t*>(text), count);
        const size_t n = oem.size() < capacity ? oem.size() : capacity;
        std::memcpy(out, oem.data(), n);
        return n;
    }

    void writeOut(std::string_view text) override { stdio::write(stdout, text); }

    void writeOutWide(std::wstring_view text) override {
        // The console shows its output code page; without a console, OEM.
        UINT codePage = ::GetConsoleOutputCP();
        writeOut(wideToCodePage(codePage ? codePage : CP_OEMCP, text.data(), text.size()));
    }

    void writeErr(std::string_view text) override { stdio::write(stderr, text); }

    void waitForKey() override {
        // The command interpreter's "pause" waits for a key only when a console is there to press it.
        std::fflush(stdout);
        // With input redirected from a file or pipe this returns at once, so scripted runs do not
        // stop. The flush before it puts pending output on the screen ahead of the prompt, which
        // another process prints.
        if (!_isatty(_fileno(stdin))) return;
        std::system("pause");
    }

    bool readWord(char* out, size_t capacity) override { return stdio::readWord(out, capacity); }

    uint32_t wrongDiskError() override { return ERROR_WRONG_DISK; }
    uint32_t notSupportedError() override { return ERROR_NOT_SUPPORTED; }
    uint32_t timedOutError() override { return ERROR_TIMEOUT; }
    uint64_t secondsSinceEpoch() override { return static_cast<uint64_t>(std::time(nullptr)); }

    std::string drivePath(char letter) override {
        char path[260];
        // For the letter E this gives \\.\E: without a trailing backslash, which names the volume;
        // with one it would name the root directory.
        std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
        return path;
    }

    bool format(const FormatJob& job, const FormatReport& report) override { return win32::format(job, report); }
};

}  // namespace

Services& systemServices() {
    // Built on the first call and never deleted, so the reference stays valid even in destructors
    // that run at program exit.
    static Win32Services* instance = new Win32Services;
    return *instance;
}

OpenProblem openProblemOf(uint32_t code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST: return OpenProblem::NoDevice;
        case ERROR_ACCESS_DENIED: return OpenProblem::Permission;
        // Codes not listed land here, for example a sharing violation when another program holds
        // the device exclusively.
        default: return OpenProblem::Refused;
    }
}

std::string permissionHint() { return "run as an administrator: opening a volume for reading and writing needs one"; }

}  // namespace udisk::platform
