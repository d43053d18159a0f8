// What the udisk tool asks of the operating system beyond standard streams:
// owner-only key files, access to device nodes, the attached devices, the
// standard streams' descriptors, and the encoding of command-line text.
// One implementation per system (linux.cpp, win32.cpp), chosen by CMake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace udisk::cli::os {

// Creates `path` (which must not exist yet) readable and writable by its
// owner only and writes `data` to it. Empty on success, else the reason; a
// file that could not be written completely is removed again.
std::string writeNewPrivateFile(const std::string& path, std::string_view data);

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

// While it lives, standard input is the null device: a call that would read
// the console or wait for a key press meets the end of input at once.
class DetachedInput {
public:
    DetachedInput();
    ~DetachedInput();
    DetachedInput(const DetachedInput&) = delete;
    DetachedInput& operator=(const DetachedInput&) = delete;

private:
    int saved_ = -1;
};

// Whether command-line text is valid in the system's encoding of it, which
// argumentEncoding() names ("UTF-8" on Linux; on Windows the ANSI code
// page, in which every byte string is text).
bool validArgumentText(std::string_view text);
std::string argumentEncoding();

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
