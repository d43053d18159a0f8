// The virtual device's directory on Windows. LockFileEx on device.lock makes
// each request one step for every handle and process; the lock file also
// holds the generation of the last save. The state is replaced through a
// new temporary file (CREATE_NEW: never an existing name or a link) that is
// flushed and moved over device.json with write-through. A new directory
// gets an access list for its owner (and the system) only, which its files
// inherit. Every file is opened without following a reparse point (a
// symbolic link or junction is refused), and the directory and its files
// must belong to the caller (or the system, or the administrators) and be
// writable by no broad group, as ssh wants of its files.
#include "platform/virtual/directory_storage.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "common/unicode.h"
#include "platform/platform.h"
#include "platform/virtual/directory_lock.h"

namespace udisk::platform {
namespace {

using namespace directory_files;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// What a file of the device that is a reparse point is refused with.
constexpr DWORD kLinkRefused = ERROR_CANT_ACCESS_FILE;

std::string systemMessage(DWORD code) {
    if (code == kLinkRefused) return "a link (reparse point), which the device's files never are";
    std::string text = unicode::wideToUtf8(services().errorText(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string join(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == '\\' || directory.back() == '/') return directory + name;
    return directory + "\\" + name;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    bool close() {
        const HANDLE h = std::exchange(h_, INVALID_HANDLE_VALUE);
        return h == INVALID_HANDLE_VALUE || CloseHandle(h);
    }
    // Gives the handle up to a new owner.
    HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

private:
    HANDLE h_;
};

// Opens a file of the device: never through a reparse point, and only a file
// of the disk. An invalid handle with the last error set otherwise.
Handle openFile(const std::wstring& path, DWORD access, DWORD disposition, SECURITY_ATTRIBUTES* security = nullptr,
                DWORD share = kShareAll) {
    Handle file(CreateFileW(path.c_str(), access, share, security, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return file;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD problem = 0;
    if (!GetFileInformationByHandle(file.get(), &info)) {
        problem = GetLastError();
    } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        problem = kLinkRefused;
    } else if (GetFileType(file.get()) != FILE_TYPE_DISK) {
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

bool writeAtOffset(HANDLE h, const uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        OVERLAPPED o = at(offset);
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, &o) || written == 0) return false;
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

// Reads up to `size` bytes; `got` tells how many there were before the end
// of the file. What lies past the end stays as it is.
bool readAtOffset(HANDLE h, uint8_t* out, size_t size, uint64_t offset, size_t& got) {
    got = 0;
    while (got < size) {
        const size_t left = size - got;
        const DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        OVERLAPPED o = at(offset + got);
        DWORD read = 0;
        if (!ReadFile(h, out + got, chunk, &read, &o)) return GetLastError() == ERROR_HANDLE_EOF;
        if (read == 0) return true;
        got += read;
    }
    return true;
}

std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = static_cast<uint64_t>(GetTickCount64()) ^ (uint64_t{GetCurrentProcessId()} << 32);
    char text[64];
    std::snprintf(text, sizeof text, ".%lu.%" PRIx64 ".%" PRIu64, static_cast<unsigned long>(GetCurrentProcessId()),
                  seed, counter.fetch_add(1));
    return text;
}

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

// Security attributes that make what they create private to the current user.
class Private {
public:
    Private() : descriptor_(privateDescriptor()) {}
    ~Private() {
        if (descriptor_) LocalFree(descriptor_);
    }
    Private(const Private&) = delete;
    Private& operator=(const Private&) = delete;
    SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_{sizeof attributes_, descriptor_, FALSE};
};

// LockFileEx on a handle of device.lock of the process's own.
class FileDirectoryLock : public DirectoryLock {
public:
    FileDirectoryLock(std::string key, Handle file) : DirectoryLock(std::move(key)), file_(std::move(file)) {}

protected:
    bool trySystemLock(bool& busy) override {
        OVERLAPPED o{};
        if (LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &o)) {
            return true;
        }
        busy = GetLastError() == ERROR_LOCK_VIOLATION || GetLastError() == ERROR_IO_PENDING;
        return false;
    }
    bool waitSystemLock() override {
        OVERLAPPED o{};
        return LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &o) != FALSE;
    }
    void systemUnlock() override {
        OVERLAPPED o{};
        UnlockFileEx(file_.get(), 0, MAXDWORD, MAXDWORD, &o);
    }

private:
    Handle file_;
};

class Win32DirectoryStorage : public emulator::Storage {
public:
    Win32DirectoryStorage(std::string directory, Handle lock, std::shared_ptr<DirectoryLock> steps)
        : directory_(std::move(directory)), lock_(std::move(lock)), steps_(std::move(steps)) {}

    bool lock() override { return steps_->lock() || fail("cannot lock", kLockFile); }

    void unlock() override { steps_->unlock(); }

    void removeStaleTemporaries() override {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(path(std::string(kTemporaryPrefix) + "*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            // A planted link is removed itself, never what it points to.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                DeleteFileW((wide(directory_ + "\\") + found.cFileName).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }

    emulator::StateVersion stateVersion() override {
        emulator::StateVersion version;
        version.generation = readGeneration();
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (GetFileAttributesExW(path(kStateFile).c_str(), GetFileExInfoStandard, &data)) {
            const auto time = [](const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; };
            version.file = {1, uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow, time(data.ftLastWriteTime),
                            time(data.ftCreationTime)};
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
            version.file = {~0ull, GetLastError()};
        }
        return version;
    }

    Read loadState(std::string& text) override {
        Handle file = openFile(path(kStateFile), GENERIC_READ, OPEN_EXISTING);
        if (!file) {
            const bool missing = GetLastError() == ERROR_FILE_NOT_FOUND;
            fail("cannot read", kStateFile);
            return missing ? Read::Missing : Read::Failed;
        }
        text.clear();
        char buffer[65536];
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
                fail("cannot read", kStateFile);
                return Read::Failed;
            }
            if (read == 0) return Read::Loaded;
            text.append(buffer, read);
        }
    }

    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        // The generation goes first: if the save stops after it, readers
        // load the old state once more, which is harmless.
        if (!writeGeneration(generation)) return fail("cannot write", kLockFile);
        std::wstring temporary;
        Handle file = createTemporary(temporary);
        if (!file) return fail("cannot write", kStateFile);
        bool ok = writeAtOffset(file.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0) &&
                  (!durable || FlushFileBuffers(file.get()));
        ok = file.close() && ok;
        if (ok) {
            ok = MoveFileExW(temporary.c_str(), path(kStateFile).c_str(),
                             MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0));
        }
        if (!ok) {
            const DWORD code = GetLastError();
            DeleteFileW(temporary.c_str());
            SetLastError(code);
            return fail("cannot write", kStateFile);
        }
        return true;
    }

    std::string stateName() const override { return join(directory_, kStateFile); }

    bool appendLine(const std::string& name, std::string_view line, uint64_t limit) override {
        std::string text(line);
        text += '\n';
        const auto open = [&] {
            return openFile(path(name), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, private_.attributes());
        };
        Handle file = open();
        if (!file) return fail("cannot write", name);
        LARGE_INTEGER size{};
        if (limit > 0 && GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
            static_cast<uint64_t>(size.QuadPart) + text.size() > limit) {
            file.close();
            if (!MoveFileExW(path(name).c_str(), path(name + ".1").c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return fail("cannot rotate", name);
            }
            file = open();
            if (!file) return fail("cannot write", name);
        }
        DWORD written = 0;
        if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
            written != text.size()) {
            return fail("cannot write", name);
        }
        return true;
    }

    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override {
        auto cached = images_.find(name);
        Handle readOnly;
        HANDLE h = cached != images_.end() ? cached->second.get() : INVALID_HANDLE_VALUE;
        if (h == INVALID_HANDLE_VALUE) {
            // Opened once for reading and writing and kept; a file the owner
            // made read-only is opened for this read only.
            Handle file = openFile(path(name), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
            if (!file && GetLastError() == ERROR_ACCESS_DENIED) {
                readOnly = openFile(path(name), GENERIC_READ, OPEN_EXISTING);
                h = readOnly.get();
            } else if (file) {
                h = images_.emplace(name, std::move(file)).first->second.get();
            }
            if (h == INVALID_HANDLE_VALUE) {
                if (GetLastError() != ERROR_FILE_NOT_FOUND) return fail("cannot read", name);
                std::fill(out, out + count, uint8_t{0});  // never written: zeros
                return true;
            }
        }
        size_t got = 0;
        if (!readAtOffset(h, out, count, offset, got)) return fail("cannot read", name);
        std::fill(out + got, out + count, uint8_t{0});  // past the end: zeros
        return true;
    }

    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override {
        auto it = images_.find(name);
        if (it == images_.end()) {
            Handle file = openFile(path(name), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, private_.attributes());
            if (!file) return fail("cannot write", name);
            it = images_.emplace(name, std::move(file)).first;
        }
        if (!writeAtOffset(it->second.get(), data, count, offset)) return fail("cannot write", name);
        unflushed_.insert(name);
        return true;
    }

    bool flushImages() override {
        for (auto it = unflushed_.begin(); it != unflushed_.end(); it = unflushed_.erase(it)) {
            auto image = images_.find(*it);
            if (image != images_.end() && !FlushFileBuffers(image->second.get())) return fail("cannot flush", *it);
        }
        return true;
    }

    const emulator::StorageError& error() const override { return error_; }
    uint64_t failures() const override { return failures_; }
    uint32_t invalidStateError() const override { return ERROR_INVALID_DATA; }

private:
    std::wstring path(const std::string& name) const { return wide(join(directory_, name)); }

    bool fail(const char* action, const std::string& name) {
        const DWORD code = GetLastError();
        error_ = {code, std::string(action) + " " + join(directory_, name) + ": " + systemMessage(code)};
        ++failures_;
        return false;
    }

    uint64_t readGeneration() {
        char text[32] = {};
        size_t got = 0;
        if (!readAtOffset(lock_.get(), reinterpret_cast<uint8_t*>(text), sizeof text - 1, 0, got)) return 0;
        return parseGeneration(text);
    }

    bool writeGeneration(uint64_t generation) {
        const GenerationText line = formatGeneration(generation);
        return writeAtOffset(lock_.get(), reinterpret_cast<const uint8_t*>(line.text), static_cast<size_t>(line.length),
                             0);
    }

    Handle createTemporary(std::wstring& name) {
        for (int attempt = 0; attempt < 16; ++attempt) {
            name = path(std::string(kTemporaryPrefix) + uniqueSuffix());
            Handle file = openFile(name, GENERIC_WRITE, CREATE_NEW, private_.attributes(), 0);
            if (file || GetLastError() != ERROR_FILE_EXISTS) return file;
        }
        return Handle();
    }

    std::string directory_;
    Handle lock_;  // device.lock, for the generation
    std::shared_ptr<DirectoryLock> steps_;  // device.lock's lock, shared by the process's handles
    std::map<std::string, Handle> images_;  // kept while the handle lives
    std::set<std::string> unflushed_;       // images written since the last flush
    emulator::StorageError error_;
    uint64_t failures_ = 0;
    Private private_;
};

emulator::StorageError failure(const std::string& what, const std::string& path) {
    const DWORD code = GetLastError();
    return {code, what + " " + path + ": " + systemMessage(code)};
}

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

// The caller's account.
std::vector<uint8_t> currentUser() {
    std::vector<uint8_t> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    alignas(TOKEN_USER) char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        sid.assign(static_cast<uint8_t*>(user), static_cast<uint8_t*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// Whose an object may be: the caller's own, the system's or the administrators' (as ssh accepts root's).
bool ownedAsRequired(PSID owner, const std::vector<uint8_t>& user) {
    if (!owner) return false;
    if (!user.empty() && EqualSid(owner, const_cast<uint8_t*>(user.data()))) return true;
    return IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

std::string privateFix(const std::string& path) {
    return "icacls \"" + path + "\" /inheritance:r /grant:r %USERNAME%:F makes it private";
}

// One object of the device as ssh's strict modes judge it: false (with
// `error`) when another account owns it or a broad group may write to it; a
// warning when a broad group may read it.
bool checkObject(const std::string& name, bool directory, const std::vector<uint8_t>& user,
                 std::vector<std::string>& warnings, emulator::StorageError& error) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide(name).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return true;  // what cannot be examined is refused when it is opened
    }
    bool fine = true;
    if (!ownedAsRequired(owner, user)) {
        error = {ERROR_ACCESS_DENIED, name + " belongs to another account (" + sidText(owner) + "), not to you (" +
                                          (user.empty() ? std::string("unknown") : sidText(const_cast<uint8_t*>(user.data()))) +
                                          "): refused; use a directory of your own"};
        fine = false;
    } else if (broadGroupsMay(dacl, kWriteRights)) {
        error = {ERROR_ACCESS_DENIED, name + " is writable by other users: refused (" + privateFix(name) + ")"};
        fine = false;
    } else if (broadGroupsMay(dacl, kReadRights)) {
        warnings.push_back(std::string(directory ? "virtual device " : "virtual device file ") + name +
                           " is readable by other users (" + privateFix(name) + ")");
    }
    LocalFree(descriptor);
    return fine;
}

// Whether the directory holds a state file, and anything else than the
// files an open makes (the lock files, the temporaries of a save). Opens no
// file: a file that is open cannot be replaced by another handle's save.
void listNames(const std::string& directory, bool& hasState, bool& hasOthers) {
    hasState = false;
    hasOthers = false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(join(directory, "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const std::string_view prefix = kTemporaryPrefix;
    do {
        const std::string name = unicode::wideToUtf8(found.cFileName);
        if (name == "." || name == "..") continue;
        if (name == kStateFile) hasState = true;
        const bool ours =
            name == kLockFile || std::string_view(name).substr(0, prefix.size()) == prefix;
        if (!ours && name != kStateFile) hasOthers = true;
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// What the files of the directory let others do (under the device's lock).
bool checkFiles(const std::string& directory, const std::vector<uint8_t>& user, std::vector<std::string>& warnings,
                emulator::StorageError& error) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(join(directory, "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return true;
    bool fine = true;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        fine = checkObject(join(directory, unicode::wideToUtf8(found.cFileName)), false, user, warnings, error);
    } while (fine && FindNextFileW(search, &found));
    FindClose(search);
    return fine;
}

}  // namespace

std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim) {
    const std::wstring path = wide(directory);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // A new device: its parents as the system makes them, the device's own directory private.
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        Private security;
        if (!CreateDirectoryW(path.c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = failure("cannot create", directory);
            return nullptr;
        }
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        error = failure("cannot open", directory);
        return nullptr;
    }
    // Nothing is written into a directory that is not the caller's, nor into
    // one that holds other files and no device: a new device is made only in
    // an empty directory.
    const std::vector<uint8_t> user = currentUser();
    std::vector<std::string> directoryWarnings;
    if (!checkObject(directory, true, user, directoryWarnings, error)) return nullptr;
    bool hasState = false, hasOthers = false;
    listNames(directory, hasState, hasOthers);
    if (!hasState && hasOthers) {
        error = {ERROR_DIR_NOT_EMPTY, directory + " holds other files and no " + std::string(kStateFile) +
                                          ": refused (a new device is made only in an empty directory)"};
        return nullptr;
    }
    warnings.insert(warnings.end(), directoryWarnings.begin(), directoryWarnings.end());
    Private security;
    Handle lock = openFile(wide(join(directory, kLockFile)), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                           security.attributes());
    if (!lock) {
        error = failure("cannot open", join(directory, kLockFile));
        return nullptr;
    }
    // One lock of device.lock for every handle of the directory in the
    // process, found by the directory itself (its volume and file index),
    // not by its name: each step takes it, and an operation's claim holds it
    // across its steps.
    Handle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder || !GetFileInformationByHandle(folder.get(), &info)) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    const std::string key = "virtual-" + std::to_string(info.dwVolumeSerialNumber) + "-" +
                            std::to_string(uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow);
    std::shared_ptr<DirectoryLock> steps = directoryLock(key, [&]() -> std::shared_ptr<DirectoryLock> {
        Handle own = openFile(wide(join(directory, kLockFile)), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                              security.attributes());
        if (!own) return nullptr;
        return std::make_shared<FileDirectoryLock>(key, std::move(own));
    });
    if (!steps) {
        error = failure("cannot open", join(directory, kLockFile));
        return nullptr;
    }
    if (claim) *claim = steps;
    auto storage = std::make_unique<Win32DirectoryStorage>(directory, std::move(lock), steps);
    // Reading an access list opens the file, and a file that is open cannot
    // be replaced: under the lock, so that no save of another handle runs
    // meanwhile.
    if (!storage->lock()) {
        error = storage->error();
        return nullptr;
    }
    const bool fine = checkFiles(directory, user, warnings, error);
    storage->unlock();
    if (!fine) return nullptr;
    return storage;
}

}  // namespace udisk::platform
