// SPDX-License-Identifier: Apache-2.0
// The system's primitives under the virtual device's directory storage
// (directory_storage.cpp holds the storage itself, written once): open
// without following links, positioned reads and writes, flushes, an atomic
// replace, listing, file identity, who may do what with a file, and the
// lock of device.lock. One file per system holds them and nothing else
// (linux/, win32/), as sg3_utils keeps sg_pt_<os>.c beside sg_pt_common.c.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/virtual/directory_lock.h"

namespace udisk::platform::directory_system {

// An open file or directory of the system (a descriptor or a handle),
// closed when it goes.
class File {
public:
    static constexpr intptr_t kNone = -1;  // what no open file is (-1 and INVALID_HANDLE_VALUE alike)

    File() = default;
    explicit File(intptr_t native) : native_(native) {}
    ~File() { reset(); }
    File(File&& other) noexcept : native_(other.native_) { other.native_ = kNone; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            reset();
            native_ = other.native_;
            other.native_ = kNone;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    explicit operator bool() const { return native_ != kNone; }
    intptr_t native() const { return native_; }
    void reset() { close(); }
    // Closes it; false when the system did not take every write.
    bool close();

private:
    intptr_t native_ = kNone;
};

// The device's directory, opened.
struct Directory {
    std::string path;  // as the caller named it, for messages
    File handle;       // what its files are opened relative to, and its identity
};

// What tells the systems apart where the storage decides: the error codes
// it tells apart or gives for its own refusals, and what a system's files
// allow.
struct Traits {
    uint32_t notFound;      // no such file
    uint32_t exists;        // the name is taken
    uint32_t accessDenied;  // the file may not be opened for writing (made read-only)
    uint32_t refused;       // the directory or a file in it is not private enough
    uint32_t notEmpty;      // a directory with other files and no state
    uint32_t invalidData;   // a state file that is there but cannot be used
    // Whether the storage keeps the state file open between steps: a file
    // held open keeps its identity unique, where the system lets another
    // handle replace a file that is open.
    bool holdsStateFile;
    const char* ownerKind;  // what the owner of a file is called ("user", "account")
};
extern const Traits kSystem;

// The calling thread's last system error.
uint32_t lastError();
void setLastError(uint32_t code);
// The system's text for `code`, without a line end.
std::string message(uint32_t code);
// The path of `name` in `directory`, as messages show it.
std::string join(const std::string& directory, const std::string& name);

// Whether there is nothing at `path`.
bool missing(const std::string& path);
// Makes the directory `path` (its parents as the system makes them), private to its owner.
bool makePrivateDirectory(const std::string& path);
// Opens the directory at `path`; false with the last error set.
bool openDirectory(const std::string& path, Directory& out);
// What tells the directory apart whatever name reached it.
bool directoryIdentity(const Directory& dir, uint64_t& volume, uint64_t& index);

enum class Open {
    Read,         // an existing file, for reading
    Write,        // an existing file, for reading and writing
    WriteCreate,  // the same, created private to its owner when missing
    Append,       // for appending, created private when missing
    New,          // a new file of the caller's own: never an existing name or a link
};
// Opens `name` in the directory: never through a link, and only a regular
// file. An empty File with the last error set otherwise.
File open(const Directory& dir, const std::string& name, Open how);

// Reads up to `size` bytes from `offset`; `got` tells how many there were
// before the end of the file (what lies past it is left as it is).
bool readAt(const File& file, uint64_t offset, uint8_t* out, size_t size, size_t& got);
bool writeAt(const File& file, uint64_t offset, const uint8_t* data, size_t size);
bool append(const File& file, const char* data, size_t size);
bool size(const File& file, uint64_t& bytes);
// Puts what was written to the file on disk, with its size and times.
bool flush(const File& file);
// Puts what was written to the file on disk, and of its metadata only what
// reading it back needs (for writes into what the file already holds).
bool flushData(const File& file);
// Puts the names of files created in the directory on disk, where the
// system does not with the files themselves.
bool flushDirectory(const Directory& dir);
// Puts `from` in the place of `to` in one step: a reader finds the old file
// or the new one. With `durable` the new name is on disk when it returns.
bool replace(const Directory& dir, const std::string& from, const std::string& to, bool durable);
// Removes the name (a link itself, never what it points to).
bool remove(const Directory& dir, const std::string& name);

struct Entry {
    std::string name;
    bool regular = false;  // a regular file, not reached through a link
    bool directory = false;
};
// The directory's entries but . and ..; false when it cannot be listed.
bool list(const Directory& dir, std::vector<Entry>& entries);

// A file's identity in the file system: what changes when it is replaced or written.
using Identity = std::array<uint64_t, 7>;
// The identity of an open file, and whether it still has a name.
bool identityOf(const File& file, Identity& out, bool& named);
// The identity of the file `name` of the directory.
bool identityOf(const Directory& dir, const std::string& name, Identity& out);

// What an object of the device lets others do, for its strict modes.
struct Protection {
    bool owned = true;  // the caller's, or the system's own
    std::string owner;  // whose it is, and who the caller is, for messages
    std::string caller;
    bool othersWrite = false;
    bool othersRead = false;
};
// `name` empty: the directory itself. False when the object could not be
// looked at; `out` stays as it is when the system does not judge it.
bool protection(const Directory& dir, const std::string& name, bool directory, Protection& out);
// The command that makes `path` private to its owner, as a message shows it.
std::string privateFix(const std::string& path, bool directory);

// The bytes of device.lock that are mapped: the line older versions read
// and write at its start, then each system's lock and shared state.
constexpr size_t kLockFileBytes = 4096;

// Maps device.lock (`file`, a handle of the lock's own) into the process
// and holds, as long as the result lives, what keeps versions that lock
// the whole file for each step out (and what they hold keeps this one out).
// `first`: no other process had the device open, so the lock in the file
// is made anew (whatever a process that died before left in it); `setUp`
// is then called with the shared state, and `fresh` tells whether the file
// held none (a new file, or one of an older version: the state is zero and
// the older line stands at `legacyLine`). Null with the last error set
// when the file cannot be mapped.
std::unique_ptr<SharedLockFile> mapLockFile(
    File file, const std::function<void(SharedState& state, bool fresh, const char* legacyLine)>& setUp);

// Milliseconds of a clock that only goes forward, to a few milliseconds.
uint64_t coarseMilliseconds();

// The process's number, and a number no other start of a process draws alike.
uint64_t processId();
uint64_t randomSeed();

}  // namespace udisk::platform::directory_system
