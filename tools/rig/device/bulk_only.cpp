// SPDX-License-Identifier: Apache-2.0
#include "bulk_only.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace udisk::rig {
namespace {

// Plays the device side of USB mass storage over Linux FunctionFS, moving the transport's blocks
// and leaving the SCSI commands to the caller. The constructor describes the function to the
// kernel through ep0, opens the two bulk endpoints and starts a control thread. For each command
// the caller uses next(), then receive() or send() for any data, then status(). Meanwhile the
// control thread answers class requests on ep0, and when the gadget is unbound it sets gone_ and
// interrupts the serving thread with signals. That thread must be the one that constructed the
// object.
constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
// Signature, tag and data length of 4 bytes each, then flags, unit and command length of 1 byte
// each, then 16 command bytes: 12 + 3 + 16 = 31.
constexpr size_t kCommandBlockSize = 31;
// Signature, tag and residue of 4 bytes each and one status byte: 12 + 1 = 13.
constexpr size_t kStatusBlockSize = 13;
// Class requests of the bulk-only transport.
constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint8_t kMassStorageReset = 0xFF;

// The kernel reads these structures as a plain run of bytes, so padding between members would
// shift everything after it.
#define PACKED __attribute__((packed))

// The plain endpoint descriptor type has two extra fields for audio; the no_audio type has the 7
// bytes that a bulk endpoint's descriptor needs.
struct PACKED Endpoints {
    usb_interface_descriptor interface;
    usb_endpoint_descriptor_no_audio in, out;
};

// The 2 in the interface descriptor is its number of endpoints and the final 1 is the index of its
// name in kStrings. The endpoints come in the order that gives ep1 to the device's sending side
// and ep2 to its receiving side.
constexpr Endpoints endpoints(uint16_t packet) {
    // Interface class 8 (mass storage), subclass 6 (SCSI), protocol 0x50 (bulk-only).
    return Endpoints{{USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_MASS_STORAGE, 6, 0x50, 1},
                     {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, packet, 0},
                     {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, 2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, packet, 0}};
}

struct PACKED Descriptors {
    usb_functionfs_descs_head_v2 head;
    // The counts must follow the head in the order full speed, high speed. Each is 3, one
    // interface and two endpoints, and has to change with the Endpoints structure.
    uint32_t fullSpeedCount, highSpeedCount;
    Endpoints fullSpeed, highSpeed;
};

constexpr Descriptors kDescriptors{
    {FUNCTIONFS_DESCRIPTORS_MAGIC_V2, sizeof(Descriptors), FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC},
    3,
    3,
    endpoints(64),
    endpoints(512)};

struct PACKED Strings {
    usb_functionfs_strings_head head;
    uint16_t language;
    // sizeof a literal includes its terminating zero, which FunctionFS needs to find the end of
    // the string.
    char interface[sizeof "Mass Storage"];
};

constexpr Strings kStrings{{FUNCTIONFS_STRINGS_MAGIC, sizeof(Strings), 1, 1}, 0x0409, "Mass Storage"};

// The bytes 55 53 42 43 give 0x43425355, the command signature. The casts come before the shifts
// because a byte would otherwise be promoted to int, where a shift by 24 can reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int openFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

// A partial write counts as a failure, since FunctionFS expects each of these blocks in a single
// write.
void writeWhole(int fd, const void* data, size_t size, const char* what) {
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        throw std::runtime_error(std::string("cannot write the ") + what + ": " + std::strerror(errno));
    }
}

// Wakes the serving thread from a transfer the unbound function never ends
// (FunctionFS holds a write on a disabled endpoint until it is enabled again).
void wake(int) {}

}  // namespace

// Remembers the calling thread as the target of the wake-up signals. The order of the writes is
// fixed: FunctionFS takes the descriptors first and the strings second. The control thread starts
// last, when ep0 is ready to deliver events.
BulkOnly::BulkOnly(const std::string& directory, uint8_t maxLun) : maxLun_(maxLun), serving_(pthread_self()) {
    struct sigaction action {};
    action.sa_handler = wake;  // no SA_RESTART: the transfer returns EINTR
    // The handler applies to the whole process. Without one, SIGUSR1 would end the process instead
    // of interrupting a transfer.
    sigaction(SIGUSR1, &action, nullptr);
    ep0_ = openFile(directory + "/ep0");
    writeWhole(ep0_, &kDescriptors, sizeof kDescriptors, "descriptors");
    writeWhole(ep0_, &kStrings, sizeof kStrings, "strings");
    // The endpoint files appear once the descriptors are written.
    in_ = openFile(directory + "/ep1");
    out_ = openFile(directory + "/ep2");
    control_ = std::thread([this] { control(); });
}

BulkOnly::~BulkOnly() {
    stopping_ = true;
    for (int fd : {in_, out_, ep0_}) {
        if (fd >= 0) ::close(fd);
    }
    // The control thread ends with the function; the process does not wait for it.
    if (control_.joinable()) control_.detach();
}

void BulkOnly::control() {
    usb_functionfs_event events[4];
    while (!stopping_) {
        const ssize_t n = ::read(ep0_, events, sizeof events);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // One read can deliver several events, so the byte count is divided by the size of one.
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            if (events[i].type == FUNCTIONFS_UNBIND) {
                // The gadget left its controller: the device is unplugged.
                // The wake-up is repeated until the process ends, in case it
                // came just before the serving thread began to wait.
                gone_ = true;
                while (!stopping_) {
                    pthread_kill(serving_, SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return;
            }
            if (events[i].type != FUNCTIONFS_SETUP) continue;
            const usb_ctrlrequest& setup = events[i].u.setup;
            // A request type of 0xA1 passes: 0xA1 & 0x60 is 0x20 (class) and 0xA1 & 0x1F is 1
            // (interface). Its top bit, 0x80, says that the host wants to read, which the branches
            // below check separately.
            const bool classToInterface = (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_CLASS &&
                                          (setup.bRequestType & USB_RECIP_MASK) == USB_RECIP_INTERFACE;
            // The answer is the highest unit number, not the count of units, so a device with a
            // single unit answers 0.
            if (classToInterface && setup.bRequest == kGetMaxLun && (setup.bRequestType & USB_DIR_IN)) {
                (void)!::write(ep0_, &maxLun_, 1);
            } else if (classToInterface && setup.bRequest == kMassStorageReset && !(setup.bRequestType & USB_DIR_IN)) {
                (void)!::read(ep0_, nullptr, 0);  // the status stage: accepted
            } else if (setup.bRequestType & USB_DIR_IN) {
                (void)!::read(ep0_, nullptr, 0);  // a read against the direction stalls the request
            } else {
                (void)!::write(ep0_, nullptr, 0);
            }
        }
    }
}

bool BulkOnly::next(CommandBlock& block) {
    for (;;) {
        // Larger than a command block, so an overlong packet shows by its length instead of being
        // cut to 31 bytes and accepted.
        uint8_t packet[512];
        const ssize_t n = ::read(out_, packet, sizeof packet);
        if (n < 0 && errno == EINTR && goOn()) continue;
        if (n < 0) return false;
        // Anything that is not a command block is dropped without an answer, and the wait goes on.
        if (static_cast<size_t>(n) != kCommandBlockSize || le32(packet) != kCommandSignature) continue;
        block.tag = le32(packet + 4);
        block.length = le32(packet + 8);
        block.toHost = (packet[12] & 0x80) != 0;
        block.lun = packet[13] & 0x0F;
        block.cdbLength = packet[14] & 0x1F;
        std::memset(block.cdb, 0, sizeof block.cdb);
        // cdbLength can be up to 31 and is kept as received, but only the 16 command bytes of the
        // block, at offsets 15 to 30, are copied. A 6-byte command leaves the rest zero.
        std::memcpy(block.cdb, packet + 15, block.cdbLength <= 16 ? block.cdbLength : 16);
        return true;
    }
}

// Loops because a read may return less than was asked for. On false, part of the data may already
// be in the buffer; a count of 0 succeeds without touching the endpoint.
bool BulkOnly::receive(uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::read(out_, data, count);
        if (n < 0 && errno == EINTR && goOn()) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Mirrors receive() on the other endpoint. A count of 0 sends nothing, not even an empty packet.
bool BulkOnly::send(const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(in_, data, count);
        if (n < 0 && errno == EINTR && goOn()) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// The tag must be the one from the command block, as the host matches the answer by it. The
// residue is what the host asked for minus what was really moved: for 512 bytes expected and 36
// sent it is 476.
bool BulkOnly::status(uint32_t tag, uint32_t residue, uint8_t status) {
    uint8_t block[kStatusBlockSize] = {};
    putLe32(block, kStatusSignature);
    putLe32(block + 4, tag);
    putLe32(block + 8, residue);
    block[12] = status;
    return send(block, sizeof block);
}

}  // namespace udisk::rig
