// SPDX-License-Identifier: Apache-2.0
// The virtual device directory's primitives on Windows: files opened by path
// without following a reparse point, positioned ReadFile/WriteFile,
// FlushFileBuffers, MoveFileEx with write-through, access lists for the
// strict modes (a new directory private to its owner, which its files
// inherit), and device.lock mapped with an interlocked lock word in it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <cwchar>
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
    const int n =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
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
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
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

// Where this system's part of device.lock begins. Beyond the file's end:
// the byte that an opener holds shared as long as the device is open (older
// versions lock the whole file for each step, so neither gets in while the
// other holds its lock), and the byte an opener holds while it looks at the
// mapped file.
constexpr size_t kRegionOffset = 1024;
constexpr uint64_t kHoldOffset = 0x4000000000000000ull;
constexpr uint64_t kSetUpOffset = kHoldOffset + 1;
constexpr char kMagic[8] = {'U', 'D', 'L', 'K', 'W', 'I', 'N', '1'};
// How often a waiter looks whether the holder still lives.
constexpr auto kLookAtHolder = std::chrono::milliseconds(50);
// Waits that only give the processor up before a waiter sleeps.
constexpr unsigned kSpins = 64;
constexpr unsigned kYields = 128;

// This system's part of device.lock: the lock word (the holding process's
// token) and the shared state beside it.
struct Region {
    char magic[8];
    uint32_t layout;  // sizeof(Region) of the version that set it up
    uint32_t reserved;
    volatile LONG64 owner;  // 0: free
    SharedState shared;
};
static_assert(kRegionOffset + sizeof(Region) <= kLockFileBytes);
static_assert(offsetof(Region, owner) % 8 == 0, "the lock word must be aligned for interlocked access");

bool lockRange(HANDLE file, uint64_t offset, DWORD flags) {
    OVERLAPPED o = at(offset);
    return LockFileEx(file, flags, 0, 1, 0, &o) != FALSE;
}

void unlockRange(HANDLE file, uint64_t offset) {
    OVERLAPPED o = at(offset);
    UnlockFileEx(file, 0, 1, 0, &o);
}

// The event that shows that the process with `token` lives: it goes with the process.
std::wstring holderName(LONG64 token) {
    wchar_t name[64];
    std::swprintf(name, sizeof name / sizeof name[0], L"Global\\UDiskApi.holder.%016llx",
                  static_cast<unsigned long long>(token));
    return name;
}

// This process's token: its id and the time it started (never 0), with the
// event made that others look for; 0 when it cannot be made.
LONG64 processToken() {
    static const LONG64 token = []() -> LONG64 {
        FILETIME created{}, exited{}, kernel{}, user{};
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
        const LONG64 value = static_cast<LONG64>(uint64_t{GetCurrentProcessId()} << 32 | created.dwLowDateTime) | 1;
        // Kept as long as the process lives.
        return CreateEventW(nullptr, TRUE, FALSE, holderName(value).c_str()) ? value : 0;
    }();
    return token;
}

// Whether the process that holds the lock lives (what cannot be told counts as alive).
bool holderAlive(LONG64 token) {
    HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, holderName(token).c_str());
    if (event) {
        CloseHandle(event);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

class MappedLockFile : public SharedLockFile {
public:
    MappedLockFile(File file, void* view, LONG64 token) : file_(std::move(file)), view_(view), token_(token) {}
    ~MappedLockFile() override { UnmapViewOfFile(view_); }  // the ranges go with the file

    bool lock(const std::chrono::steady_clock::time_point* deadline, bool& ownerDied) override {
        volatile LONG64* word = &region().owner;
        if (InterlockedCompareExchange64(word, token_, 0) == 0) return true;
        auto looked = std::chrono::steady_clock::now();
        for (unsigned round = 0;; ++round) {
            const LONG64 holder = InterlockedCompareExchange64(word, 0, 0);
            if (holder == 0) {
                if (InterlockedCompareExchange64(word, token_, 0) == 0) return true;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            const bool late = deadline && now >= *deadline;
            if (late || now - looked >= kLookAtHolder) {
                looked = now;
                // A holder that died: the lock is ours, and what it guards is made whole by the caller.
                if (!holderAlive(holder) && InterlockedCompareExchange64(word, token_, holder) == holder) {
                    ownerDied = true;
                    return true;
                }
            }
            if (late) {
                SetLastError(services().timedOutError());
                return false;
            }
            if (round < kSpins) {
                YieldProcessor();
            } else if (round < kYields) {
                SwitchToThread();
            } else {
                Sleep(1);
            }
        }
    }
    bool tryLock(bool& busy, bool&) override {
        busy = InterlockedCompareExchange64(&region().owner, token_, 0) != 0;
        return !busy;
    }
    void unlock() override { InterlockedExchange64(&region().owner, 0); }
    SharedState& shared() override { return region().shared; }
    char* legacyLine() override { return static_cast<char*>(view_); }
    Region& region() { return *reinterpret_cast<Region*>(static_cast<char*>(view_) + kRegionOffset); }

private:
    File file_;
    void* view_;
    LONG64 token_;
};

// The broad groups: everyone, every user of the machine, guests, anonymous.
bool broadGroup(PSID sid) {
    const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinBuiltinGuestsSid,
                                         WinAnonymousSid};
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
const Traits kSystem{.notFound = ERROR_FILE_NOT_FOUND,
                     .exists = ERROR_FILE_EXISTS,
                     .accessDenied = ERROR_ACCESS_DENIED,
                     .refused = ERROR_ACCESS_DENIED,
                     .notEmpty = ERROR_DIR_NOT_EMPTY,
                     .invalidData = ERROR_INVALID_DATA,
                     .holdsStateFile = false,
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

bool flushData(const File& file) { return flush(file); }

// Names are put on disk by the moves themselves (MOVEFILE_WRITE_THROUGH);
// a directory cannot be flushed on its own.
bool flushDirectory(const Directory&) { return true; }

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

// Size and times: what a file's identity is here (by path, a file index would cost an open).
Identity identityFrom(DWORD sizeHigh, DWORD sizeLow, const FILETIME& written, const FILETIME& created) {
    const auto time = [](const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; };
    return {1, uint64_t{sizeHigh} << 32 | sizeLow, time(written), time(created)};
}

bool identityOf(const File& file, Identity& out, bool& named) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle(file), &info)) return false;
    out = identityFrom(info.nFileSizeHigh, info.nFileSizeLow, info.ftLastWriteTime, info.ftCreationTime);
    named = info.nNumberOfLinks > 0;
    return true;
}

bool identityOf(const Directory& dir, const std::string& name, Identity& out) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(pathOf(dir, name).c_str(), GetFileExInfoStandard, &data)) return false;
    out = identityFrom(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime, data.ftCreationTime);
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

std::unique_ptr<SharedLockFile> mapLockFile(
    File file, const std::function<void(SharedState& state, bool fresh, const char* legacyLine)>& setUp) {
    const HANDLE h = handle(file);
    const LONG64 token = processToken();
    if (token == 0) return nullptr;
    uint64_t bytes = 0;
    const uint8_t zero = 0;
    if (!size(file, bytes) || (bytes < kLockFileBytes && !writeAt(file, kLockFileBytes - 1, &zero, 1))) return nullptr;
    const HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, kLockFileBytes, nullptr);
    if (!mapping) return nullptr;
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kLockFileBytes);
    const DWORD mapError = GetLastError();
    CloseHandle(mapping);  // the view keeps it
    if (!view) {
        SetLastError(mapError);
        return nullptr;
    }
    auto mapped = std::make_unique<MappedLockFile>(std::move(file), view, token);
    const auto failed = [&] {
        const DWORD code = GetLastError();
        mapped.reset();
        SetLastError(code);
        return nullptr;
    };
    // One opener at a time looks at the file. It is alone when no one else
    // holds the range that every opener holds: then the lock in the file is
    // made anew. Then it holds that range shared as long as the device is
    // open here.
    if (!lockRange(h, kSetUpOffset, LOCKFILE_EXCLUSIVE_LOCK)) return failed();
    const bool first = lockRange(h, kHoldOffset, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY);
    if (first) unlockRange(h, kHoldOffset);
    if (!lockRange(h, kHoldOffset, 0)) {
        const DWORD code = GetLastError();
        unlockRange(h, kSetUpOffset);
        SetLastError(code);
        return failed();
    }
    Region& region = mapped->region();
    const bool fresh = std::memcmp(region.magic, kMagic, sizeof kMagic) != 0 || region.layout != sizeof(Region);
    if (first || fresh) {
        if (fresh) {
            std::memset(&region, 0, sizeof(Region));
            region.layout = sizeof(Region);
        }
        InterlockedExchange64(&region.owner, 0);
        setUp(region.shared, fresh, static_cast<const char*>(view));
        MemoryBarrier();
        std::memcpy(region.magic, kMagic, sizeof kMagic);
    }
    unlockRange(h, kSetUpOffset);
    return mapped;
}

uint64_t processId() { return GetCurrentProcessId(); }

uint64_t coarseMilliseconds() { return GetTickCount64(); }

uint64_t randomSeed() { return static_cast<uint64_t>(GetTickCount64()) ^ (uint64_t{GetCurrentProcessId()} << 32); }

}  // namespace udisk::platform::directory_system
