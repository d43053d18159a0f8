// SPDX-License-Identifier: Apache-2.0
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "drivers.h"
#include "format.h"
#include "partition/stop.h"
#include "sm2/sm2fun.h"
#include "support/test_services.h"
#include "transport/console.h"
#include "transport/wire_view.h"
#include "transport/handles.h"
#include "transport/trace.h"

namespace udisk::fuzz {

using namespace format;

// A failed check prints its text, prefixed with the command's name when one is given, and aborts,
// so a broken promise ends the process just as a crash would.
void require(bool ok, const char* what, const char* command) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %s%s%s\n", command ? command : "", command ? ": " : "", what);
    std::abort();
}

namespace {

// The platform's callbacks carry no session argument and reach the running one through this
// pointer. The Session constructor sets it and the destructor clears it, so only one session can
// be live at a time.
Session* active = nullptr;

// A device whose answers are the input's. Every byte the host sends is read,
// so a buffer shorter than the request's length shows under the sanitizer.
class FuzzLink : public platform::Link {
public:
    explicit FuzzLink(Session& session) : session_(session) {}

    bool execute(platform::ScsiRequest& request) override {
        Input& input = session_.input;
        const bool fromDevice = request.direction == protocol::Direction::ToHost;
        if (!fromDevice && request.length > 0) {
            const std::vector<uint8_t> sent(request.data, request.data + request.length);
            // The peer sees the host's data before the control byte is read, so it learns of a
            // request even when the input then refuses it.
            session_.peer.sent(request.cdb, sent.data(), sent.size());
        }
        const uint8_t control = input.byte();
        // A refusal takes only the error code byte: control 0x01 followed by 0x05 sets the last
        // error to 5, and the next input byte already belongs to whatever is asked next.
        if (control & kRefuse) {
            platform::services().setLastError(input.byte());
            return false;
        }
        request.scsiStatus = (control & kStatus) ? input.byte() : 0;
        if (fromDevice && request.length > 0) {
            // Without kBuilt the peer is not called and takes no input. When it declines a
            // request, the answer is filled from plain input bytes instead.
            const bool built =
                (control & kBuilt) && session_.peer.build(request.cdb, request.data, request.length, input);
            if (!built) {
                for (uint32_t i = 0; i < request.length; ++i) request.data[i] = input.byte();
            }
            const std::vector<uint8_t> before(request.data, request.data + request.length);
            // Control 0x1C, for example, asks for a built answer with (0x1C >> 3) & 3 = 3 changes.
            // The modulo keeps each position inside the buffer, and the length check above keeps
            // it from dividing by zero.
            for (int i = (control >> kChangeShift) & kChangeBits; i > 0; --i) {
                const size_t position = input.u16() % request.length;
                request.data[position] ^= input.byte();
            }
            // Changes can cancel each other: what counts is what differs in the end.
            std::vector<size_t> changed;
            for (size_t i = 0; i < before.size(); ++i) {
                if (request.data[i] != before[i]) changed.push_back(i);
            }
            // An answer under a non-zero status is not taken: the peer counts it as not built.
            session_.peer.delivered(request.cdb, request.data, request.length, built && request.scsiStatus == 0,
                                    changed);
        }
        return true;
    }
    bool flush() override { return (session_.input.byte() & kFail) == 0; }
    bool disk(platform::DiskRequest) override { return (session_.input.byte() & kFail) == 0; }
    bool close() override { return (session_.input.byte() & kFail) == 0; }

    // The volume requests: the input decides each.
    bool volume(platform::VolumeRequest) override { return granted(); }
    // The length is checked before the mark, since bytes 510 and 511 exist only in a full sector.
    // Both checks run before the input decides whether the write succeeds, so a refused write is
    // checked too.
    bool write(const uint8_t* data, uint32_t length) override {
        require(data != nullptr && length == 512, "the boot record is not one 512-byte write");
        require(data[510] == 0x55 && data[511] == 0xAA, "the boot record lacks its 0x55 0xAA mark");
        return granted();
    }
    bool geometry(platform::DiskGeometry& out) override {
        if (!granted()) return false;
        Input& input = session_.input;
        out.cylinders = input.u32();
        out.tracksPerCylinder = input.byte();
        out.sectorsPerTrack = input.byte();
        // The low two bits select 512, 1024, 2048 or 4096 bytes. Cylinders, tracks and sectors are
        // passed on as read, zeros included.
        out.bytesPerSector = 512u << (input.byte() & 3);
        return true;
    }
    bool diskLength(uint64_t& bytes) override {
        if (!granted()) return false;
        // Widening before the multiplication keeps large counts from wrapping; 131072 sectors give
        // 67108864 bytes. The length is also kept for the check in setLayout.
        bytes = diskLength_ = uint64_t{session_.input.u32()} * 512;
        return true;
    }
    // The layout is measured against the last length this link reported. That starts at 0, so a
    // layout set before a successful diskLength on the same link fails the check.
    bool setLayout(const platform::PartitionLayout& layout) override {
        require(layout.length > 0 && layout.startingOffset + layout.length <= diskLength_,
                "a layout whose partition does not end within the disk");
        return granted();
    }

private:
    // One byte decides: an even value grants the request, so kWrongDisk without kFail has no
    // effect. 0x03 fails with the platform's wrong-disk error and 0x01 with error 5.
    bool granted() {
        const uint8_t control = session_.input.byte();
        if ((control & kFail) == 0) return true;
        platform::Services& os = platform::services();
        os.setLastError((control & kWrongDisk) ? os.wrongDiskError() : 5);
        return false;
    }

    Session& session_;
    uint64_t diskLength_ = 0;
};

// The recording services, with opens and console input from the active session.
class FuzzServices : public test::TestServices {
public:
    std::unique_ptr<platform::Link> open(const char* path) override { return active ? active->open(path) : nullptr; }
    int reads = 0;  // console reads the library made
    bool readWord(char* out, size_t capacity) override {
        ++reads;
        return word(out, capacity);
    }
    // One word of the input, as the console would give it; false for the end of input.
    static bool word(char* out, size_t capacity) {
        // A zero capacity must stop here, because capacity - 1 below would wrap around.
        if (!active || capacity == 0) return false;
        const uint8_t head = active->input.byte();
        if (head & kEndOfConsole) return false;
        // The whole announced word is consumed even when the buffer is shorter, so the bytes after
        // it keep their meaning. A head of 0x21 takes 33 characters; with a capacity of 16, 15 are
        // kept and the terminator follows.
        std::vector<uint8_t> word = active->input.bytes(head & kWordLengthBits);
        word.resize(std::min(word.size(), capacity - 1));
        std::copy(word.begin(), word.end(), out);
        out[word.size()] = '\0';
        return true;
    }
    // Drive letters all stand for the session's volume.
    std::string drivePath(char) override { return kVolumePath; }
    // The format service as the input says, reporting on the caller's thread.
    bool format(const platform::FormatJob& job, const platform::FormatReport& report) override {
        require(job.fileSystem == "fat" || job.fileSystem == "fat32" || job.fileSystem == "ntfs",
                "a format with an unknown file system reached the service");
        if (!active) return false;
        const uint8_t control = active->input.byte();
        if (control & kFail) return false;
        if (job.ready) job.ready();
        const uint32_t percent = 50;
        if (control & kFormatProgress) report(0, 0, &percent);
        const uint8_t verdict = (control & kFormatSucceeded) ? 1 : 0;
        report(platform::kFormatDone, 0, &verdict);
        return true;
    }
    // The services object outlives a run, so what one input recorded has to be dropped before the
    // next one starts.
    void clear() {
        sleeps.clear();
        out.clear();
        err.clear();
        events.clear();
        words.clear();
        keyWaits = 0;
        reads = 0;
        images = test::ImageSeam{};
    }
};

FuzzServices& fuzzServices() {
    static FuzzServices services;
    return services;
}

}  // namespace

test::ImageSeam& imageSeam() { return fuzzServices().images; }

// Returns 1 with a word in the reply, or 0 at the end of the console input. It takes words from
// the same input as readWord but does not add to the reads counter.
int UDISK_CALL checkedConsoleReceiver(int event, const char* exportName, const wchar_t* text, char* reply,
                                      int capacity) {
    require(event >= UDISK_CONSOLE_OUT && event <= UDISK_CONSOLE_READ, "a console event of no known kind");
    require(exportName != nullptr && text != nullptr, "a console event without its export or text");
    if (event != UDISK_CONSOLE_READ) {
        require(reply == nullptr && capacity == 0, "a reply buffer for a console event that takes none");
        return 0;
    }
    require(reply != nullptr && capacity > 0, "a console read without a reply buffer");
    return FuzzServices::word(reply, static_cast<size_t>(capacity)) ? 1 : 0;
}

size_t consoleUses() { return fuzzServices().events.size() + static_cast<size_t>(fuzzServices().reads); }

void UDISK_CALL checkedWireReceiver(const UdiskWireRecord* record) {
    require(record != nullptr && record->size == sizeof *record, "a wire record of another size");
    require(record->exportName != nullptr && *record->exportName != '\0', "a wire record without its export");
    require(record->cdbLength == 16 && record->cdb[0] == protocol::kVendorOpcode, "a wire record of no vendor command");
    const auto sub = static_cast<protocol::Sub>(record->cdb[protocol::kSubByte]);
    // Data is shown whole or not at all: a command whose data must stay hidden has to report 0
    // bytes shown, and any other count must equal the request's length.
    require(record->dataShown == 0 || protocol::dataMayBeShown(sub), "a secret command's data on the wire view",
            record->exportName);
    require(record->dataShown == 0 || (record->data != nullptr && record->dataShown == record->length),
            "wire data of another length than the data phase's");
    require(record->delivered || record->scsiStatus == -1, "a status for a request that was not delivered");
}

void UDISK_CALL checkedTraceSink(const wchar_t* line) {
    require(line != nullptr, "a trace line is null");
    require(std::wcslen(line) <= 1023, "a trace line is longer than 1023 characters");
}

// Library state that is global to the process is reset first, so that an input's outcome does not
// depend on the inputs run before it.
Session::Session(Input& in) : input(in) {
    sm2::hostKey.reset();
    sm2::restoreRandom();
    sink = &checkedTraceSink;
    setTraceSink(sink);
    console::setReceiver(nullptr);
    transport::wire::setReceiver(nullptr);
    partition::stop::disarm();
    active = this;
    device = transport::registerLink(std::make_unique<FuzzLink>(*this));
    handles_.push_back(device);
}

Session::~Session() {
    // The links refer to this session and read its input when closed, so the handles are closed
    // while both still exist and active is still set.
    for (DeviceHandle handle : handles_) transport::closeDevice(handle);
    setTraceSink(nullptr);
    console::setReceiver(nullptr);
    transport::wire::setReceiver(nullptr);
    partition::stop::disarm();
    active = nullptr;
}

std::unique_ptr<platform::Link> Session::open(const char* path) {
    require(path != nullptr, "a null path reached the platform's open");
    require(std::strlen(path) < 4096, "an unterminated path");
    // A refused open sets error 2 and creates no link. A granted one hands ownership of a new link
    // to the caller, which starts with no known disk length.
    if (input.byte() & kFail) {
        platform::services().setLastError(2);
        return nullptr;
    }
    return std::make_unique<FuzzLink>(*this);
}

// Handles recorded here are closed by the destructor together with the session's first device.
void Session::opened(DeviceHandle handle) { handles_.push_back(handle); }

Report run(const uint8_t* data, size_t size) {
    FuzzServices& services = fuzzServices();
    services.clear();
    Input input(data, size);
    Session session(input);
    // Input left after kMaxCommands commands is ignored, and empty input runs none. A command that
    // exhausts the input midway still finishes, reading zeros.
    for (size_t i = 0; i < kMaxCommands && !input.empty(); ++i) runCommand(session);
    // The report is filled before the session's destructor closes the handles, so input consumed
    // by those closes does not affect it.
    return {session.outcomes, session.peer.sealedBlocksChecked(), session.peer.hostSignaturesChecked()};
}

}  // namespace udisk::fuzz
