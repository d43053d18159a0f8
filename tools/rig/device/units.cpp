// SPDX-License-Identifier: Apache-2.0
#include "units.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/sections.h"
#include "emulator/volume.h"
#include "platform/virtual/directory_storage.h"
#include "protocol/protocol.h"

namespace udisk::rig {
namespace {

using emulator::Device;
using emulator::Outcome;

// Holds the sectors of LUN 1, read and written straight through the device's storage; LUN 0 goes
// through the volume functions instead.
constexpr char kEncryptedImage[] = "encrypted.img";
// One block size serves both units: READ CAPACITY reports it, and READ and WRITE multiply LBA and
// count by it to get bytes.
constexpr uint32_t kBlock = emulator::volume::kSectorBytes;
// A data phase larger than this is refused (the kernel sends at most a few
// hundred KiB per command to a USB disk).
constexpr uint32_t kLargestPhase = 64u << 20;

// SCSI operation codes the units answer.
enum Opcode : uint8_t {
    kTestUnitReady = 0x00,
    kRequestSense = 0x03,
    kInquiry = 0x12,
    kModeSense6 = 0x1A,
    kStartStopUnit = 0x1B,
    kPreventAllowRemoval = 0x1E,
    kReadCapacity10 = 0x25,
    kRead10 = 0x28,
    kWrite10 = 0x2A,
    kSynchronizeCache10 = 0x35,
    kModeSense10 = 0x5A,
    kRead16 = 0x88,
    kWrite16 = 0x8A,
    kSynchronizeCache16 = 0x91,
    kServiceActionIn16 = 0x9E,
};
constexpr uint8_t kReadCapacity16 = 0x10;  // service action of 0x9E

// Sense keys with their additional codes.
constexpr uint8_t kNotReady = 0x02, kHardwareError = 0x04, kIllegalRequest = 0x05, kUnitAttention = 0x06;
constexpr uint8_t kInvalidOpcode = 0x20, kLbaOutOfRange = 0x21, kInvalidField = 0x24, kLunNotSupported = 0x25,
                  kMediumChanged = 0x28, kMediumNotPresent = 0x3A, kInternalFailure = 0x44;

// Each byte is widened before its shift, because a plain uint8_t promotes to a signed int and a
// first byte of 0x80 or more shifted by 24 would not fit it. The bytes 00 01 00 02 give 65538.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }
void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void putBe64(uint8_t* p, uint64_t v) {
    putBe32(p, static_cast<uint32_t>(v >> 32));
    putBe32(p + 4, static_cast<uint32_t>(v));
}

// INQUIRY fields are printable ASCII, padded with spaces.
void putAscii(uint8_t* field, size_t width, const std::string& text) {
    // Text longer than the field is cut at `width`, shorter text is filled up with spaces, and no
    // terminating zero is written. "AB" in a field of 4 becomes "AB" and two spaces.
    for (size_t i = 0; i < width; ++i) {
        const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        field[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
}

bool hasEncryptedPartition(Device& d) {
    return (d.typed<emulator::PartitionState>().flags & protocol::kEncryptedPartition) != 0;
}

}  // namespace

// directory_ is set before the body runs, and open() depends on that. A throw from open() leaves
// the constructor, so no Units exists without a device.
Units::Units(std::string directory) : directory_(std::move(directory)) { open(); }

// Opens in two stages, the storage over the directory and then the device over that storage, which
// takes ownership of it. Either failure becomes an exception with the stage's own text; reopen()
// turns it back into a string.
void Units::open() {
    std::vector<std::string> warnings;
    emulator::StorageError failure;
    std::unique_ptr<emulator::Storage> storage = platform::openDirectoryStorage(directory_, warnings, failure);
    if (!storage) throw std::runtime_error(failure.text);
    std::string error;
    device_ = Device::open(std::move(storage), &error);
    if (!device_) throw std::runtime_error(error);
}

// Holds the mutex throughout, so a command that serve() is about to answer waits until the new
// device is in place.
std::string Units::reopen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old device goes first, so two devices never hold the same directory at once.
    device_.reset();
    try {
        open();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Pending sense data described commands to the dropped device. mediumSeen_ is kept on purpose
    // of the protocol: it records what the host was told, so a login state that differs after the
    // reopen still shows up as a change.
    sense_[0] = sense_[1] = Sense{};
    return {};
}

// Reads the partition flag inside a device request and starts from false, so a request that never
// runs the callback counts as one unit. A result of 2 makes main announce 1 as the highest LUN.
uint8_t Units::count() {
    std::lock_guard<std::mutex> lock(mutex_);
    bool two = false;
    device_->diskRequest(emulator::HostRequest::Inquiry, [&](Device& d) {
        two = hasEncryptedPartition(d);
        return emulator::kGood;
    });
    return two ? 2 : 1;
}

// The fields are copied out inside the callback, so the result stays valid after the request ends
// and the lock is released.
Units::Identity Units::identity() {
    std::lock_guard<std::mutex> lock(mutex_);
    Identity out;
    device_->diskRequest(emulator::HostRequest::Inquiry, [&](Device& d) {
        const auto& id = d.typed<emulator::IdentityState>();
        out = Identity{id.vid, id.pid, id.serial, id.vendor, id.product};
        return emulator::kGood;
    });
    return out;
}

// Stores the sense for a later REQUEST SENSE and returns a failed reply without data. A LUN above
// 1 uses slot 0, which keeps the index inside the array. The caller must hold mutex_, as serve()
// does.
Units::Reply Units::fail(uint8_t lun, Sense sense) {
    sense_[lun < 2 ? lun : 0] = sense;
    return Reply{1, {}};
}

// Runs the phases in the order the transport needs: data from the host, the command itself, data
// to the host, then status. Only the command runs under the lock, so a slow transfer does not hold
// up reopen().
bool Units::serve(BulkOnly& usb, const CommandBlock& block) {
    std::vector<uint8_t> out;  // the host's data-out phase
    bool drained = false;
    // The data phase is taken before the command is judged, even if it will be refused: the host
    // sends it regardless, and unread bytes would be mistaken for the next command block.
    if (block.length > 0 && !block.toHost) {
        if (block.length <= kLargestPhase) {
            out.resize(block.length);
            if (!usb.receive(out.data(), out.size())) return false;
        } else {
            // Too large to hold: taken in pieces and dropped.
            std::vector<uint8_t> piece(1u << 20);
            // A phase of 65 MiB, one over the limit, takes 65 rounds of 1 MiB; exactly 64 MiB is
            // still held whole.
            for (uint32_t left = block.length; left > 0;) {
                const uint32_t n = std::min<uint32_t>(left, static_cast<uint32_t>(piece.size()));
                if (!usb.receive(piece.data(), n)) return false;
                left -= n;
            }
            drained = true;
        }
    }
    Reply reply;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reply = drained ? fail(block.lun, {kIllegalRequest, kInvalidField, 0}) : answer(block, out);
    }
    uint32_t residue = 0;
    if (block.toHost && block.length > 0) {
        // The answer, then zeros up to the length the host asked for.
        const uint32_t n = std::min<uint32_t>(block.length, static_cast<uint32_t>(reply.data.size()));
        residue = block.length - n;
        reply.data.resize(block.length);
        std::fill(reply.data.begin() + n, reply.data.end(), 0);
        if (!usb.send(reply.data.data(), reply.data.size())) return false;
    } else if (block.length > 0 && reply.status != 0) {
        residue = block.length;  // the data was taken, not used
    }
    return usb.status(block.tag, residue, reply.status);
}

// The first command byte decides. Vendor commands thus skip the LUN and medium checks in
// standard() and work while LUN 1 has no medium.
Units::Reply Units::answer(const CommandBlock& block, std::vector<uint8_t>& out) {
    if (block.cdb[0] == protocol::kVendorOpcode) return vendor(block, out);
    return standard(block, out);
}

Units::Reply Units::vendor(const CommandBlock& block, std::vector<uint8_t>& out) {
    const emulator::Firmware& firmware = emulator::deviceFirmware();
    const uint8_t sub = block.cdb[protocol::kSubByte];
    protocol::Direction direction = block.toHost ? protocol::Direction::ToHost : protocol::Direction::ToDevice;
    // Without a data phase the wire carries no direction: the one the
    // firmware serves the sub-command in.
    if (block.length == 0 && !firmware.find(sub, direction)) {
        // If the firmware does not serve the sub-command in the direction the wrapper names, the
        // opposite one is tried, and the lookup below decides. A command with a data phase is
        // never turned round, so the wrong direction is refused there.
        direction =
            direction == protocol::Direction::ToHost ? protocol::Direction::ToDevice : protocol::Direction::ToHost;
    }
    if (!firmware.find(sub, direction)) return fail(block.lun, {kIllegalRequest, kInvalidOpcode, 0});
    Reply reply;
    // The firmware writes its answer into this buffer, which has the host's full length from the
    // start; serve() therefore reports a residue of 0 for a delivered answer.
    if (direction == protocol::Direction::ToHost) reply.data.assign(block.length, 0);
    emulator::Command command;
    command.cdb = block.cdb;
    command.direction = direction;
    command.data = direction == protocol::Direction::ToHost ? reply.data.data() : out.data();
    command.length = block.length;
    const Outcome outcome = device_->execute(command);
    // A command that was not delivered counts as a hardware error, one that was delivered but
    // answered with a bad status as an illegal request. Both drop whatever the buffer holds.
    if (outcome.kind != Outcome::Kind::Delivered) return fail(block.lun, {kHardwareError, kInternalFailure, 0});
    if (outcome.status != emulator::kGood) return fail(block.lun, {kIllegalRequest, kInvalidField, 0});
    return reply;
}

// The order of the checks matters: REQUEST SENSE, then INQUIRY, then the LUN, then commands that
// need no medium, then the medium, and last the commands that use it.
Units::Reply Units::standard(const CommandBlock& block, std::vector<uint8_t>& out) {
    const uint8_t* cdb = block.cdb;
    const uint8_t lun = block.lun;
    // Answered before the device is asked for anything, so the sense of a device failure can still
    // be fetched.
    if (cdb[0] == kRequestSense) {
        Reply reply;
        reply.data.assign(18, 0);
        const Sense sense = lun < 2 ? sense_[lun] : Sense{kIllegalRequest, kLunNotSupported, 0};
        reply.data[0] = 0x70;  // current error, fixed format
        reply.data[2] = sense.key;
        // Additional length: the bytes after this one, 18 - 8 = 10.
        reply.data[7] = 10;
        reply.data[12] = sense.asc;
        reply.data[13] = sense.ascq;
        // Sense data is handed out once; a second REQUEST SENSE gets key 0, no error.
        if (lun < 2) sense_[lun] = Sense{};
        return reply;
    }

    // What the state says, read in one step of the device.
    emulator::volume::Geometry geometry;
    // A copy, since the answers below are built after the request has ended.
    emulator::IdentityState identity;
    bool units2 = false, loggedIn = false;
    const Outcome looked = device_->diskRequest(emulator::HostRequest::Inquiry, [&](Device& d) {
        geometry = emulator::volume::geometry(d);
        identity = d.typed<emulator::IdentityState>();
        units2 = hasEncryptedPartition(d);
        loggedIn = d.typed<emulator::Session>().loggedIn;
        return emulator::kGood;
    });
    if (looked.kind != Outcome::Kind::Delivered) return fail(lun, {kHardwareError, kInternalFailure, 0});
    const uint8_t units = units2 ? 2 : 1;

    if (cdb[0] == kInquiry) {
        Reply reply;
        if (cdb[1] & 1) {  // vital product data
            if (cdb[2] == 0x00) {
                // The list of supported pages: two entries, 0x00 itself and 0x80, the serial
                // number.
                reply.data = {0, 0x00, 0, 2, 0x00, 0x80};
            } else if (cdb[2] == 0x80) {
                reply.data = {0, 0x80, 0, static_cast<uint8_t>(identity.serial.size())};
                reply.data.insert(reply.data.end(), identity.serial.begin(), identity.serial.end());
            } else {
                return fail(lun, {kIllegalRequest, kInvalidField, 0});
            }
            return reply;
        }
        reply.data.assign(36, 0);
        reply.data[0] = lun < units ? 0x00 : 0x7F;  // direct-access unit, or none at this LUN
        reply.data[1] = 0x80;                       // removable medium
        reply.data[2] = 0x04;                       // SPC-2
        reply.data[3] = 0x02;
        // Additional length again: 36 bytes less the 5 up to and including this one.
        reply.data[4] = 31;
        putAscii(&reply.data[8], 8, identity.vendor);
        putAscii(&reply.data[16], 16, identity.product);
        std::string revision(identity.firmwareVersion.begin(), identity.firmwareVersion.end());
        putAscii(&reply.data[32], 4, revision);
        return reply;
    }
    // INQUIRY had to come earlier, since it answers for an absent LUN too. From here on lun is 0
    // or 1 and can index mediumSeen_.
    if (lun >= units) return fail(lun, {kIllegalRequest, kLunNotSupported, 0});

    const bool present = lun == 0 || loggedIn;
    // These succeed without a medium, and standing before the check below they do not use up its
    // medium change report.
    switch (cdb[0]) {
        case kStartStopUnit:
        case kPreventAllowRemoval: return Reply{};
        default: break;
    }
    // A medium that came or went is reported once, as a unit attention.
    if (present != mediumSeen_[lun]) {
        // After a login, LUN 1 goes from false to true: the first command to get here fails with a
        // medium change, the next one is carried out. A medium that went is only recorded, and the
        // check below answers "not present".
        mediumSeen_[lun] = present;
        if (present) return fail(lun, {kUnitAttention, kMediumChanged, 0});
    }
    if (!present) return fail(lun, {kNotReady, kMediumNotPresent, 0});

    const uint64_t blocks = geometry.sectors;
    switch (cdb[0]) {
        case kTestUnitReady: return Reply{};
        case kReadCapacity10: {
            Reply reply;
            reply.data.assign(8, 0);
            // The field holds the last LBA, not the count: 2048 blocks give 2047. If the last LBA
            // does not fit below 0xFFFFFFFF, that value tells the host to use READ CAPACITY(16).
            putBe32(&reply.data[0], blocks - 1 > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(blocks - 1));
            putBe32(&reply.data[4], kBlock);
            return reply;
        }
        case kServiceActionIn16: {
            // The service action is the low five bits; any other one leaves the switch and is
            // refused as an invalid opcode.
            if ((cdb[1] & 0x1F) != kReadCapacity16) break;
            Reply reply;
            reply.data.assign(32, 0);
            putBe64(&reply.data[0], blocks - 1);
            putBe32(&reply.data[8], kBlock);
            return reply;
        }
        case kModeSense6: return Reply{0, {3, 0, 0, 0}};  // a header with no pages: not write protected
        // The length field leaves out its own bytes: 6 of 8 here, 3 of 4 in the short form above.
        case kModeSense10: return Reply{0, {0, 6, 0, 0, 0, 0, 0, 0}};
        case kSynchronizeCache10:
        case kSynchronizeCache16: {
            const Outcome flushed = device_->diskRequest(emulator::HostRequest::Flush);
            if (flushed.kind != Outcome::Kind::Delivered) return fail(lun, {kHardwareError, kInternalFailure, 0});
            return Reply{};
        }
        case kRead10:
        case kWrite10:
        case kRead16:
        case kWrite16: {
            const bool sixteen = cdb[0] == kRead16 || cdb[0] == kWrite16;
            const bool write = cdb[0] == kWrite10 || cdb[0] == kWrite16;
            // The 10-byte forms carry the LBA in bytes 2 to 5 and the count in 7 and 8, the
            // 16-byte forms in 2 to 9 and 10 to 13.
            const uint64_t lba = sixteen ? be64(cdb + 2) : be32(cdb + 2);
            const uint64_t count = sixteen ? be32(cdb + 10) : (static_cast<uint32_t>(cdb[7]) << 8 | cdb[8]);
            // Subtracting avoids lba + count, which could wrap for a huge 64-bit LBA. With 1000
            // blocks, LBA 990 takes a count of 10 but not 11.
            if (lba > blocks || count > blocks - lba) return fail(lun, {kIllegalRequest, kLbaOutOfRange, 0});
            // The count in the command must match the wrapper's data phase, 8 blocks being 8 *
            // kBlock bytes, and the direction must fit the opcode. The buffers used below have the
            // wrapper's length, so this also keeps the transfer within the range just checked.
            if (count * kBlock != block.length || write == block.toHost) {
                return fail(lun, {kIllegalRequest, kInvalidField, 0});
            }
            Reply reply;
            if (!write) reply.data.assign(block.length, 0);
            const uint64_t offset = lba * kBlock;
            bool done = false;
            auto move = [&](Device& d) {
                if (lun == 0) {
                    done = write ? emulator::volume::write(d, offset, out.data(), out.size())
                                 : emulator::volume::read(d, offset, reply.data.data(), reply.data.size());
                } else {
                    done = write ? d.storage().writeAt(kEncryptedImage, offset, out.data(), out.size())
                                 : d.storage().readAt(kEncryptedImage, offset, reply.data.data(), reply.data.size());
                }
                return done ? emulator::kGood : emulator::kCheckCondition;
            };
            const Outcome moved = emulator::volume::request(
                *device_, write ? emulator::HostRequest::Write : emulator::HostRequest::Read, move);
            // A failed read returns an empty reply, so the host gets zeros with a full residue and
            // no half-read sectors.
            if (moved.kind != Outcome::Kind::Delivered || moved.status != emulator::kGood) {
                return fail(lun, {kHardwareError, kInternalFailure, 0});
            }
            return reply;
        }
        default: break;
    }
    return fail(lun, {kIllegalRequest, kInvalidOpcode, 0});
}

}  // namespace udisk::rig
