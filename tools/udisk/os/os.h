// SPDX-License-Identifier: Apache-2.0
// What the udisk tool asks of the operating system beyond standard streams:
// owner-only key files, files held against other processes (the volume
// journal), access to device nodes, the attached devices, the standard
// streams' descriptors, and the encoding of command-line text.
// One implementation per system (linux.cpp, win32.cpp), chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udisk::cli::os {

// A new file private to its owner, made before its content is known (key
// files): open() creates a temporary beside `path` at once, so that a folder
// that is missing or refuses a file fails before anything else is done, and
// reserves room for `reserve` bytes; commit() writes the content, flushes it
// and puts the file at `path`, never replacing a file (a link planted there
// meanwhile included). The temporary goes when the draft does, unless it
// was committed.
class DraftFile {
public:
    DraftFile() = default;
    ~DraftFile();
    DraftFile(const DraftFile&) = delete;
    DraftFile& operator=(const DraftFile&) = delete;

    // Empty on success, else the system's reason.
    std::string open(const std::string& path, size_t reserve);
    std::string commit(std::string_view content);
    void discard();

private:
    std::string path_, temporary_;
    intptr_t handle_ = -1;
};

// A file this process holds so that other processes see it is busy (the
// volume journal). The file outlives its holder; a holder that ends, however
// it ends, lets go of it, so a file nobody holds was left by a process that
// was cut short.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile();  // lets go; the file stays
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    enum class Result { Done, Exists, Busy, Missing, Failed };
    // Creates `path`, which must not exist, private to its owner, with
    // `content` flushed to disk, and holds it: Done, Exists or Failed.
    Result create(const std::string& path, std::string_view content, std::string& problem);
    // Holds the existing `path` when no other process does: Done, Busy (held
    // by another), Missing or Failed.
    Result take(const std::string& path, std::string& problem);
    // Removes the held file and lets go; false with `problem` when it cannot.
    bool remove(std::string& problem);
    // Lets go; the file stays.
    void release();
    bool held() const { return handle_ != -1; }

private:
    std::string path_;
    intptr_t handle_ = -1;
};

// How the private key file `path` is open to other users, as ssh judges a
// private key file: empty when only its owner may use it (or it cannot be
// looked at: reading it then says why), else what lets others in ("its mode
// is 0644"), with the command that makes it private in `fix`.
std::string privateFileExposure(const std::string& path, std::string& fix);

// Why this user cannot open the device node `path` for reading and writing
// (the system's words), or empty when it can. `denied` tells whether rights
// are what is missing.
std::string nodeAccessProblem(const std::string& path, bool* denied = nullptr);

// What gives a user the rights to a device node on this system.
std::string accessHint();
// What a user can do about a command the system refused with `error`
// (a system error code); empty when there is nothing to add.
std::string refusalHint(int error);

// Keeps standard output for one document: from here on whatever the
// program, or the library it loaded, writes to standard output goes to
// standard error (with `discard`, to the null device: dropped), and
// writeDocument writes to the real standard output (with `discard`, in
// binary mode on Windows, so that data written there is left as it is).
void reserveStandardOutput(bool discard = false);
// Writes `text` to standard output (the one kept by reserveStandardOutput,
// if it ran). False when it could not be written.
bool writeDocument(std::string_view text);

// Whether command-line text is valid in the system's encoding of it, which
// argumentEncoding() names ("UTF-8" on Linux; on Windows the ANSI code
// page, in which every byte string is text).
bool validArgumentText(std::string_view text);
std::string argumentEncoding();

// The size of the CD-ROM unit that the device behind `node` presents beside
// the unit `node` names (its CD-ROM partition), where the system tells it;
// nothing, with `why` set, where it does not.
std::optional<uint64_t> cdromUnitBytes(const std::string& node, std::string& why);

// An attached USB mass-storage device as the system describes it.
struct FoundDevice {
    std::string node;       // what OpenDevice takes: /dev/sgN, \\.\E:
    std::string blockNode;  // /dev/sdX, E: (empty when unknown)
    std::optional<uint16_t> vendorId, productId;
    std::string serialNumber, vendor, product;  // empty when the system does not tell
    std::optional<uint64_t> sectors;            // 512-byte sectors
    // The system names a node that is not a plain name below /dev ("..",
    // a "/" in it): the device is listed but never opened.
    bool unsafeNode = false;
};

// Every USB mass-storage device attached, in the system's order. Needs no
// rights beyond reading what the system shows every user.
std::vector<FoundDevice> findDevices();

// Waits for devices to arrive and leave, calling `ready` once the system's
// events are received, then `changed` with the node (what FoundDevice::node
// names) and whether it arrived, until `stop` says so (it is asked at least
// every quarter of a second). Empty when it ended that way, else why it
// cannot watch.
std::string watchDevices(const std::function<void()>& ready, const std::function<bool()>& stop,
                         const std::function<void(const std::string& node, bool arrived)>& changed);

}  // namespace udisk::cli::os
