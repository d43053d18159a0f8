// SPDX-License-Identifier: Apache-2.0
// platform/: the only code of the library that touches the operating
// system. The seam (this header), its backends linux/ (SG_IO) and win32/
// (pass-through, the DLL's entry), the console over stdio, and virtual/: the
// link to the virtual device and the directory that keeps its state. Uses
// protocol/, common/ and, in virtual/ only, emulator/; nothing of transport/
// or the command families.
//
// The operating-system seam: a per-handle link to a device and the
// process-wide services. Every OS call, sleep and console write of the
// library goes through these two interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"

namespace udisk::platform {

// One pass-through request, independent of how a backend encodes it.
struct ScsiRequest {
    uint8_t cdb[16] = {};
    uint8_t cdbLength = 16;
    protocol::Direction direction = protocol::Direction::ToHost;
    bool buffered = false;    // IO_in: the answer goes through the request's own data area
    uint8_t* data = nullptr;  // caller's buffer (direct) or the buffered data area
    uint32_t length = 0;      // data-phase length in bytes
    uint32_t timeoutSeconds = 0;
    uint8_t pathId = 0;
    uint8_t targetId = 0;
    uint8_t lun = 0;
    uint8_t senseLength = 0;
    uint8_t scsiStatus = 0;  // set by the backend when the request was delivered
    uint8_t sense[32] = {};
    uint8_t senseReturned = 0;  // how many bytes of `sense` the system filled (0: none or not told)
    // Set by a link that claims each request itself (Link::claimsEachRequest)
    // when its device stayed held by another operation for as long as a
    // claim waits: nothing was sent, and the last error is the time-out.
    bool deviceHeld = false;
};

// What a link is asked to do besides pass-through requests.
enum class DiskRequest { UpdateProperties };

// Requests on the volume behind a link while its layout changes: the lock
// keeps everyone else off it, the dismount ends the system's use of its file
// system, the unlock gives it back.
enum class VolumeRequest { Lock, Dismount, Unlock };

// The disk's geometry as the system reports it.
struct DiskGeometry {
    uint64_t cylinders = 0;
    uint32_t tracksPerCylinder = 0;
    uint32_t sectorsPerTrack = 0;
    uint32_t bytesPerSector = 0;
};

// A master-boot-record layout of one partition; the other three slots are empty.
struct PartitionLayout {
    uint32_t signature = 0;       // disk signature, the same as in the boot record
    uint64_t startingOffset = 0;  // bytes from the start of the disk
    uint64_t length = 0;          // bytes
    uint32_t number = 1;
    uint8_t type = 0;  // MBR partition type
    bool bootIndicator = false;
    bool recognized = true;
    bool rewrite = true;
    uint32_t hiddenSectors = 0;  // as the system's layout request carries it
};

// How long a request, or an open of a virtual device, waits for a device
// that another operation holds.
constexpr uint32_t kDeviceWaitMs = 120000;

// The part of a device's claim that other processes see (transport/claim.h
// holds the claim itself): one lock for the device, whatever path named it,
// held across the requests of one operation. The system lets go of it when
// its holder ends, however it ends.
class DeviceLock {
public:
    virtual ~DeviceLock() = default;
    // The same text for every link to the device, in every process.
    virtual const std::string& key() const = 0;
    // Takes the lock, waiting at most `milliseconds`; false with the last
    // error set otherwise (the services' timedOutError() when it stayed taken).
    virtual bool acquire(uint32_t milliseconds) = 0;
    virtual void release() = 0;
    // Whether the lock itself lets the thread that holds it take it again
    // (each take then released once) and keeps the process's other threads
    // out: the claim then needs no bookkeeping of its own.
    virtual bool nests() const { return false; }
};

class Link {
public:
    virtual ~Link() = default;
    // Sends one request synchronously. Returns false when the system refused
    // it; the thread's last system error then says why. On true, the request's
    // scsiStatus holds the device's status.
    virtual bool execute(ScsiRequest& request) = 0;
    // Makes the system write cached data of the device.
    virtual bool flush() = 0;
    // Disk requests on the handle (re-read properties after login and logout).
    virtual bool disk(DiskRequest request) = 0;
    // Closes the underlying handle; false when the system refuses.
    virtual bool close() = 0;
    // How long a sleep of `milliseconds` lasts for this device: real devices
    // take it as asked, a virtual one may scale it down.
    virtual uint32_t sleepLength(uint32_t milliseconds) { return milliseconds; }

    // The volume requests of the volume flows. Each returns false when the
    // system refuses, with the last system error set; a link that has no
    // volume refuses them all with the system's "not supported" error.
    virtual bool volume(VolumeRequest request);
    // Writes `length` bytes at the handle's current position and advances it.
    virtual bool write(const uint8_t* data, uint32_t length);
    virtual bool geometry(DiskGeometry& out);
    // The whole disk's length in bytes.
    virtual bool diskLength(uint64_t& bytes);
    // Replaces the disk's partition layout and makes the system use it.
    virtual bool setLayout(const PartitionLayout& layout);
    // Who uses the volume, as far as the system tells (after a refused lock
    // or dismount): "/dev/sdb1 is mounted on /media/x", ...; empty when it
    // tells nothing.
    virtual std::vector<std::string> volumeUsers() { return {}; }

    // The lock of the device behind the link; null for a link that has none
    // (it is then claimed by no one).
    virtual std::shared_ptr<DeviceLock> deviceLock() { return nullptr; }
    // Whether each request takes the device's lock itself, for no longer
    // than a claim waits (then failing with ScsiRequest::deviceHeld): a
    // single request then needs no claim, and holds the lock for its step
    // alone.
    virtual bool claimsEachRequest() const { return false; }
};

// An image file opened for reading (the source of the image writer). The
// destructor closes it.
class ImageFile {
public:
    virtual ~ImageFile() = default;
    // The file's size in bytes; false when the system refuses (last error set).
    virtual bool size(uint64_t& bytes) = 0;
    // Reads up to `capacity` bytes at the current position into `out`; `got`
    // is less than `capacity` only at the end of the file. False when the
    // system refuses (last error set).
    virtual bool read(uint8_t* out, uint32_t capacity, uint32_t& got) = 0;
    // What the file is when it is not a regular file whose size is its
    // content ("a FIFO", "a character device", "a file of the proc file
    // system"); null for a regular file. Only a regular file is an image.
    virtual const wchar_t* irregular() { return nullptr; }
};

// What the process-wide format service is asked to do.
struct FormatJob {
    std::string volume;      // the volume path the flow opened (a "virtual:" path, a device node, \\.\X:)
    std::string fileSystem;  // "fat", "fat32" or "ntfs"
    std::string label;       // narrow text as the caller gave it
    bool quick = true;
    uint32_t clusterSize = 0;  // 0: the file system's default
    // Called once the service is ready to format, right before it starts
    // (the flows pause there to let the device settle); may be empty.
    std::function<void()> ready;
    // Receives what the service has to say on standard error (the file-system
    // maker's complaints); empty: they are written to standard error.
    std::function<void(std::string_view)> complaints;
    // Helper programs of the service (Linux: the file-system maker) run in a
    // process group of their own, so that an interrupt typed at the caller's
    // terminal reaches the caller only and the format is not cut short.
    bool ownProcessGroup = false;
};

// The reports of a running format, as the system's format service makes
// them: command, sub-action and the report's data. Returns true to go on.
using FormatReport = std::function<bool(uint32_t command, uint32_t subAction, const void* data)>;
// The completion report; its data is one byte, non-zero when the format succeeded.
constexpr uint32_t kFormatDone = 11;

class Services {
public:
    virtual ~Services() = default;

    // Opens a device path; a "virtual:" path yields a virtual link. Returns
    // null on failure with the last system error set.
    virtual std::unique_ptr<Link> open(const char* path) = 0;

    virtual void sleep(uint32_t milliseconds) = 0;

    // Opens an existing file for reading, sharing read and write with other
    // openers, without waiting for anything (a FIFO without a writer opens at
    // once; ImageFile::irregular() then tells what it is). `path` is narrow
    // text in the system's default code page (UTF-8 on Linux). Null on
    // failure with the last system error set.
    virtual std::unique_ptr<ImageFile> openImage(const char* path) = 0;

    virtual uint32_t lastError() = 0;
    virtual void setLastError(uint32_t code) = 0;
    // The system's message text for an error code (empty when there is none).
    virtual std::wstring errorText(uint32_t code) = 0;
    // The error code the system gives for an invalid or closed handle.
    virtual uint32_t invalidHandleError() = 0;

    // Narrow text in the system's default code page to wide characters;
    // writes at most `capacity` characters and returns the count written.
    virtual size_t narrowToWide(const char* text, size_t length, wchar_t* out, size_t capacity) = 0;
    // UTF-16 text to the console (OEM) code page; writes at most `capacity`
    // bytes and returns the count written.
    virtual size_t utf16ToOem(const char16_t* text, size_t count, char* out, size_t capacity) = 0;

    // Console.
    virtual void writeOut(std::string_view text) = 0;
    virtual void writeOutWide(std::wstring_view text) = 0;
    virtual void writeErr(std::string_view text) = 0;
    // Waits for a key press when a console is attached to press it (the
    // command interpreter's "pause"); returns at once otherwise.
    virtual void waitForKey() = 0;
    // Reads one whitespace-delimited word of at most `capacity` - 1 bytes
    // into `out` (terminated); the rest of a longer word is discarded.
    // Returns false at end of input.
    virtual bool readWord(char* out, size_t capacity) = 0;

    // The system error a write reports while the medium is being changed or
    // settles (ERROR_WRONG_DISK on Windows); the volume flows retry on it.
    virtual uint32_t wrongDiskError() = 0;
    // The system error of a request the device or system does not support.
    virtual uint32_t notSupportedError() = 0;
    // The system error of a wait that timed out.
    virtual uint32_t timedOutError() = 0;
    // Seconds since 1 January 1970.
    virtual uint64_t secondsSinceEpoch() = 0;

    // The device path that a drive letter stands for (Windows: "\\.\X:";
    // Linux: the value of UDISK_DRIVE_<X>); empty when there is none.
    virtual std::string drivePath(char letter) = 0;

    // Formats the volume, calling `report` on the caller's thread while it
    // works and once with kFormatDone when it ends. Returns false, without a
    // report, when the system has no format service for the volume.
    virtual bool format(const FormatJob& job, const FormatReport& report) = 0;
};

// Serialises the formats of the process: their completion flag is process-wide.
std::unique_lock<std::mutex> formatSerial();

// The services in force: the platform's own unless a test installed others.
Services& services();
// Installs replacement services (null restores the platform's); returns the previous ones.
Services* setServices(Services* replacement);

// The platform's own services (Linux or Win32).
Services& systemServices();

// The directory of a "virtual:<directory>" path; null for any other path.
const char* virtualDirectory(const char* path);
// Opens the virtual device kept in `directory`; null with the last error set on failure.
std::unique_ptr<Link> openVirtual(const std::string& directory);

// What an open or a refused request has to say besides its result, for the
// library's trace: warnings about the device it opened, why it could not
// open it, why the virtual device's own files refused a request. Kept per
// thread; takeNotes() hands over the notes and forgets them.
void note(std::string line);
std::vector<std::string> takeNotes();

// What an open found wrong, for the record of the call that opened.
enum class OpenProblem {
    None,
    NoDevice,    // no such file or device
    Permission,  // the user lacks the rights to it
    NotScsi,     // it opened, but takes no SCSI commands
    Refused,     // the system refused for another reason
};
// Noted by a backend that found more than its result tells (NotScsi);
// takeOpenProblem() hands it over and forgets it. Kept per thread.
void noteOpenProblem(OpenProblem problem);
OpenProblem takeOpenProblem();
// The problem a failed open's system error means on this system.
OpenProblem openProblemOf(uint32_t code);
// What gives a user the rights to a device on this system.
std::string permissionHint();

}  // namespace udisk::platform
