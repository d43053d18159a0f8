// The virtual device directory's primitives on Windows: files opened by path
// without following a reparse point, positioned ReadFile/WriteFile,
// FlushFileBuffers, MoveFileEx with write-through, access lists for the
// strict modes (a new directory private to its owner, which its files
// inherit), and LockFileEx on device.lock.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "common/unicode.h"
#include "platform/platform.h"
#include "platform/virtual/directory_system.h"

namespace udisk::platform::directory_system {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a file of the device that is a reparse point is refused with.
constexpr DWORD kLinkRefused = ERROR_CANT_ACCESS_FILE;
// The most one ReadFile or WriteFile moves.
constexpr size_t kLargestTransfer = 0x10000000;

HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The paths of the interface are in the system's code page, as the exports'.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    }
    return out;
}

std::wstring pathOf(const Directory& dir, const std::string& name) { return wide(join(dir.path, name)); }

// An access list for the current user only, inherited by what a directory
// holds. Null when it cannot be built.
PSECURITY_DESCRIPTOR privateDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
    char buffer[256];
    DWORD size = 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        LPWSTR sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
            const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                 nullptr);
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return descriptor;
}

// Security attributes that make what they create private to the current
// user; built once (the process's user does not change).
SECURITY_ATTRIBUTES* privateAttributes() {
    static SECURITY_ATTRIBUTES* const attributes = []() -> SECURITY_ATTRIBUTES* {
        PSECURITY_DESCRIPTOR descriptor = privateDescriptor();
        if (!descriptor) return nullptr;
        return new SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};  // lives as long as the process
    }();
    return attributes;
}

// Opens a file of the device: never through a reparse point, and only a file
// of the disk. An invalid handle with the last error set otherwise.
File openPath(const std::wstring& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr,
              DWORD share = kShareAll) {
    File file(reinterpret_cast<intptr_t>(CreateFileW(path.c_str(), access, share, security, disposition,
                                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD problem = 0;
    if (!GetFileInformationByHandle(handle(file), &info)) {
        problem = GetLastError();
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        problem = kLinkRefused;
    } else if (GetFileType(handle(file)) != FILE_TYPE_DISK) {
        problem = ERROR_INVALID_FUNCTION;
    }
    if (problem == 0) return file;
    file.reset();
    SetLastError(problem);
    return file;
}

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// LockFileEx on a handle of device.lock of the process's own.
class FileDirectoryLock : public DirectoryLock {
public:
    FileDirectoryLock(std::string key, File file) : DirectoryLock(std::move(key)), file_(std::move(file)) {}

protected:
    bool trySystemLock(bool& busy) override {
        OVERLAPPED o{};
        if (LockFileEx(handle(file_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &o)) {
            return true;
        }
        busy = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
        return false;
    }
    bool waitSystemLock() override {
        OVERLAPPED o{};
        return LockFileEx(handle(file_), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &o) != FALSE;
    }
    void systemUnlock() override {
        OVERLAPPED o{};
        UnlockFileEx(handle(file_), 0, MAXDWORD, MAXDWORD, &o);
    }

private:
    File file_;
};

// The broad groups: everyone, every user of the machine, guests, anonymous.
bool broadGroup(PSID sid) {
    const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                         WinBuiltinGuestsSid, WinAnonymousSid};
    for (WELL_KNOWN_SID_TYPE type : broad) {
        if (IsWellKnownSid(sid, type)) return true;
    }
    return false;
}

// Whether the access list lets a broad group have one of the rights in
// `mask`; no access list at all lets everyone do anything.
bool broadGroupsMay(const ACL* dacl, DWORD mask) {
    if (dacl == nullptr) return true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        if ((ace->Mask & mask) && broadGroup(reinterpret_cast<PSID>(&ace->SidStart))) return true;
    }
    return false;
}

constexpr DWORD kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr DWORD kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER | DELETE;

std::string sidText(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text)) return "an unknown account";
    std::string out = text;
    LocalFree(text);
    return out;
}

// The caller's account (empty when it cannot be told); looked up once.
const std::vector<uint8_t>& currentUser() {
    static const std::vector<uint8_t> sid = [] {
        std::vector<uint8_t> out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        alignas(TOKEN_USER) char buffer[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
            out.assign(static_cast<uint8_t*>(user), static_cast<uint8_t*>(user) + GetLengthSid(user));
        }
        CloseHandle(token);
        return out;
    }();
    return sid;
}

// Whose an object may be: the caller's own, the system's or the administrators' (as ssh accepts root's).
bool ownedAsRequired(PSID owner, const std::vector<uint8_t>& user) {
    if (!owner) return false;
    if (!user.empty() && EqualSid(owner, const_cast<uint8_t*>(user.data()))) return true;
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

}  // namespace

// A file that is open cannot be replaced by another handle's save: the state file is not held.
const Traits kSystem{.notFound = ERROR_FILE_NOT_FOUND, .exists = ERROR_FILE_EXISTS,
                     .accessDenied = ERROR_ACCESS_DENIED, .refused = ERROR_ACCESS_DENIED,
                     .notEmpty = ERROR_DIR_NOT_EMPTY, .invalidData = ERROR_INVALID_DATA, .holdsStateFile = false,
                     .ownerKind = "account"};

bool File::close() {
    const HANDLE h = reinterpret_cast<HANDLE>(native_);
    native_ = kNone;
    return h == INVALID_HANDLE_VALUE || CloseHandle(h);
}

uint32_t lastError() { return GetLastError(); }

void setLastError(uint32_t code) { SetLastError(code); }

std::string message(uint32_t code) {
    if (code == kLinkRefused) return "a link (reparse point), which the device's files never are";
    std::string text = unicode::wideToUtf8(services().errorText(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string join(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '\\' || directory.back() == '/') return directory + name;
    return directory + "\\" + name;
}

bool missing(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES; }

bool makePrivateDirectory(const std::string& path) {
    const std::wstring name = wide(path);
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(name).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    const BOOL made = CreateDirectoryW(name.c_str(), privateAttributes());
    return made || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool openDirectory(const std::string& path, Directory& out) {
    out.path = path;
    const std::wstring name = wide(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    out.handle = File(reinterpret_cast<intptr_t>(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    return static_cast<bool>(out.handle);
}

bool directoryIdentity(const Directory& dir, uint64_t& volume, uint64_t& index) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle(dir.handle), &info)) return false;
    volume = info.dwVolumeSerialNumber;
    index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
}

File open(const Directory& dir, const std::string& name, Open how) {
    const std::wstring path = pathOf(dir, name);
    switch (how) {
        case Open::Read: return openPath(path, GENERIC_READ, OPEN_EXISTING);
        case Open::Write: return openPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
        case Open::WriteCreate: return openPath(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, privateAttributes());
        case Open::Append:
            return openPath(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, privateAttributes());
        case Open::New: return openPath(path, GENERIC_WRITE, CREATE_NEW, privateAttributes(), 0);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return File();
}

bool readAt(const File& file, uint64_t offset, uint8_t* out, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const size_t left = size - got;
        const DWORD chunk = static_cast<DWORD>(left > kLargestTransfer ? kLargestTransfer : left);
        OVERLAPPED o = at(offset + got);
        DWORD read = 0;
        if (!ReadFile(handle(file), out + got, chunk, &read, &o)) return GetLastError() == ERROR_HANDLE_EOF;
        if (read == 0) return true;
        got += read;
    }
    return true;
}

bool writeAt(const File& file, uint64_t offset, const uint8_t* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size > kLargestTransfer ? kLargestTransfer : size);
        OVERLAPPED o = at(offset);
        DWORD written = 0;
        if (!WriteFile(handle(file), data, chunk, &written, &o) || written == 0) return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

bool append(const File& file, const char* data, size_t size) {
    DWORD written = 0;
    return WriteFile(handle(file), data, static_cast<DWORD>(size), &written, nullptr) && written == size;
}

bool size(const File& file, uint64_t& bytes) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle(file), &value)) return false;
    bytes = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool flush(const File& file) { return FlushFileBuffers(handle(file)) != FALSE; }

bool replace(const Directory& dir, const std::string& from, const std::string& to, bool durable) {
    return MoveFileExW(pathOf(dir, from).c_str(), pathOf(dir, to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)) != FALSE;
}

bool remove(const Directory& dir, const std::string& name) { return DeleteFileW(pathOf(dir, name).c_str()) != FALSE; }

bool list(const Directory& dir, std::vector<Entry>& entries) {
    entries.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pathOf(dir, "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        Entry entry;
        entry.name = narrow(name);
        entry.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.regular = !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

bool identityOf(const File&, Identity&, bool& named) {
    named = false;
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
}

bool identityOf(const Directory& dir, const std::string& name, Identity& out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pathOf(dir, name).c_str(), GetFileExInfoStandard, &data)) return false;
    const auto time = [](const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; };
    out = {1, uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow, time(data.ftLastWriteTime),
           time(data.ftCreationTime)};
    return true;
}

bool protection(const Directory& dir, const std::string& name, bool, Protection& out) {
    const std::wstring path = name.empty() ? wide(dir.path) : pathOf(dir, name);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;  // what cannot be examined is refused when it is opened
    }
    const std::vector<uint8_t>& user = currentUser();
    out.owned = ownedAsRequired(owner, user);
    if (!out.owned) {
        out.owner = sidText(owner);
        out.caller = user.empty() ? std::string("unknown") : sidText(const_cast<uint8_t*>(user.data()));
    }
    out.othersWrite = broadGroupsMay(dacl, kWriteRights);
    out.othersRead = broadGroupsMay(dacl, kReadRights);
    LocalFree(descriptor);
    return true;
}

std::string privateFix(const std::string& path, bool) {
    return "icacls \"" + path + "\" /inheritance:r /grant:r %USERNAME%:F makes it private";
}

std::shared_ptr<DirectoryLock> lockOf(File file, std::string key) {
    return std::make_shared<FileDirectoryLock>(std::move(key), std::move(file));
}

uint64_t processId() { return GetCurrentProcessId(); }

uint64_t randomSeed() { return static_cast<uint64_t>(GetTickCount64()) ^ (uint64_t{GetCurrentProcessId()} << 32); }

}  // namespace udisk::platform::directory_system
