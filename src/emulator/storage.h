// SPDX-License-Identifier: Apache-2.0
// Where the virtual device keeps its state: provided by the platform layer,
// so the firmware model itself never touches the file system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace udisk::emulator {

// Why a storage call failed: the system's error code and a sentence that
// names what failed ("cannot write /dir/device.json: No space left on device").
struct StorageError {
    uint32_t code = 0;
    std::string text;
    bool held = false;  // the lock stayed taken by another handle for as long as the storage waits
};

// One saved version of the state, told apart without reading it: the
// generation the last save recorded beside the lock, and the state file's
// identity in the file system (so that an edit by hand is noticed too).
struct StateVersion {
    uint64_t generation = 0;
    // Device, inode, size and change times of the state file; all zero when
    // there is none.
    std::array<uint64_t, 7> file{};
    bool operator==(const StateVersion&) const = default;
};

// The files of one virtual device. Every handle of the device, in this
// process or another, has its own Storage on the same files; lock() makes
// the calls between it and unlock() one step that no other handle
// interleaves with.
class Storage {
public:
    enum class Read { Loaded, Missing, Failed };

    virtual ~Storage() = default;

    // Waits for the device's exclusive lock; false (error() set) when it cannot be taken.
    virtual bool lock() = 0;
    virtual void unlock() = 0;
    // The device has opened on the storage (a storage may wait for its lock
    // differently while the device opens).
    virtual void opened() {}

    // Removes what an interrupted save left behind (called under the lock).
    virtual void removeStaleTemporaries() = 0;

    // The state document (the text of device.json) and its version.
    virtual StateVersion stateVersion() = 0;
    virtual Read loadState(std::string& text) = 0;
    // Replaces the state so that a crash leaves either the old or the new
    // text, and records `generation` as the new version's. With `durable`
    // the new text is on disk when this returns; without, a crash of the
    // system (not of the process) may lose it.
    virtual bool saveState(std::string_view text, uint64_t generation, bool durable) = 0;
    // The state file's name in messages (its path).
    virtual std::string stateName() const = 0;

    // Appends `line` and a line end to the file `name`. With `limit` above
    // zero, a file that would grow past `limit` bytes is first renamed to
    // `name` + ".1" (replacing an older one) and the line starts a new file.
    virtual bool appendLine(const std::string& name, std::string_view line, uint64_t limit) = 0;
    // Image files, written in place: bytes past the end read as zero; writes extend the file.
    virtual bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) = 0;
    virtual bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) = 0;
    // Puts what was written to the image files on disk.
    virtual bool flushImages() = 0;
    // The handle is being closed; with `flush`, what was written to the image
    // files is to be on disk (a storage may leave that to the last handle of
    // the device that closes).
    virtual bool closeImages(bool flush) { return !flush || flushImages(); }

    // Why the last failed call failed.
    virtual const StorageError& error() const = 0;
    // How many calls have failed so far (a failure in a step is told apart by it).
    virtual uint64_t failures() const { return 0; }
    // The system's error code for a state that is there but cannot be used.
    virtual uint32_t invalidStateError() const = 0;
};

}  // namespace udisk::emulator
