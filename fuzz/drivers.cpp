// SPDX-License-Identifier: Apache-2.0
// One driver per export of UDiskApi.def. The list of exports is generated
// from the .def (fuzz_exports.inc): an export without a driver here, or not
// listed in exempt.txt with a reason, fails the build.
#include "drivers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include <openssl/crypto.h>

#include "format.h"
#include "support/test_services.h"
#include "udiskapi.h"

namespace udisk::fuzz {

namespace {

using namespace format;

// Caller memory of exactly the size a command is given, on the heap, so the
// sanitizer sees any access past it.
class Bytes {
public:
    explicit Bytes(size_t size) : data_(new unsigned char[size]()), size_(size) {}
    unsigned char* data() { return data_.get(); }
    size_t size() const { return size_; }
    char* text() { return reinterpret_cast<char*>(data_.get()); }

private:
    std::unique_ptr<unsigned char[]> data_;
    size_t size_;
};

// One command: its flags, and the arguments its driver takes from the input.
class Call {
public:
    Call(Session& session, const char* name, uint8_t flags)
        : session(session), in(session.input), name_(name), flags_(flags) {}

    Session& session;
    Input& in;

    DeviceHandle handle() {
        switch (flags_ & kHandleBits) {
            case kHandleInvalid: invalidHandle_ = true; return UDISK_INVALID_HANDLE;
            case kHandleUnknown:
                unknownHandle_ = true;
                return reinterpret_cast<DeviceHandle>(static_cast<uintptr_t>(3));  // never issued
            default: return session.device;
        }
    }
    bool invalidHandle() const { return invalidHandle_; }
    bool unknownHandle() const { return unknownHandle_; }

    // `p`, or null when the flags make this pointer argument null.
    template <typename T>
    T* orNull(T* p) {
        const bool null = (flags_ >> (kNullShift + pointers_++)) & 1;
        return null ? nullptr : p;
    }

    Bytes zeros(size_t size) { return Bytes(size); }
    Bytes bytes(size_t size) {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i) b.data()[i] = in.byte();
        return b;
    }
    // Up to `max` input characters (a length byte, then the characters), zero-terminated.
    Bytes text(size_t max) {
        const size_t length = in.byte() % (max + 1);
        Bytes b(length + 1);
        for (size_t i = 0; i < length; ++i) b.data()[i] = in.byte();
        return b;
    }
    // A password's length: any int; 1 to 255 are byte counts, anything else is
    // refused before the password is read (the buffer then holds its low byte's count).
    int passwordLength() { return static_cast<int16_t>(in.u16()); }
    static size_t passwordBytes(int length) { return static_cast<size_t>(static_cast<unsigned>(length) & 0xFF); }
    // A length outside 1 to 255 ends the command with -2 or -3, never cut to its low byte.
    static void requireRefused(int length, long long result) {
        require((length >= 1 && length <= 255) || result == UDISK_E_HANDLE || result == UDISK_E_ARGUMENT,
                "a password length outside 1 to 255 was taken");
    }

    void result(long long value) {
        // A result is 0, a positive answer or one of the UDISK_E_* codes.
        require(value >= UDISK_E_CANCELLED, "a result below every UDISK_E_* code", name_);
        require(!invalidHandle_ || value < 0, "a command succeeded on the invalid handle", name_);
        session.outcomes.push_back({name_, value});
    }

private:
    const char* name_;
    uint8_t flags_;
    int pointers_ = 0;
    bool invalidHandle_ = false;
    bool unknownHandle_ = false;
};

// Exports the .def lists for driving, by name.
enum class Export {
#define UDISK_FUZZ_EXPORT(name, ordinal) name,
#define UDISK_FUZZ_EXEMPT(name, ordinal, reason)
#include "fuzz_exports.inc"
#undef UDISK_FUZZ_EXPORT
#undef UDISK_FUZZ_EXEMPT
};

template <Export E>
struct Driver {
    static constexpr bool defined = false;
};

// Defines the driver of export `name`; its body gets the Call and `fn`, the export itself.
#define DRIVER(name)                                         \
    template <>                                              \
    struct Driver<Export::name> {                            \
        static constexpr bool defined = true;                \
        static void drive(Call& call, decltype(&::name) fn); \
    };                                                       \
    void Driver<Export::name>::drive(Call& call, decltype(&::name) fn)

// A command with nothing but the handle.
template <typename F>
void plain(Call& call, F fn) {
    call.result(fn(call.handle()));
}

// Commands with one password.
template <typename F>
void onePassword(Call& call, F fn) {
    const DeviceHandle h = call.handle();
    const int length = call.passwordLength();
    Bytes password = call.bytes(Call::passwordBytes(length));
    const int result = fn(h, call.orNull(password.data()), length);
    Call::requireRefused(length, result);
    call.result(result);
}

// Commands with the old and the new password.
template <typename F>
void twoPasswords(Call& call, F fn) {
    const DeviceHandle h = call.handle();
    const int oldLength = call.passwordLength(), newLength = call.passwordLength();
    Bytes oldPassword = call.bytes(Call::passwordBytes(oldLength));
    Bytes newPassword = call.bytes(Call::passwordBytes(newLength));
    const int result = fn(h, call.orNull(oldPassword.data()), oldLength, call.orNull(newPassword.data()), newLength);
    Call::requireRefused(oldLength, result);
    Call::requireRefused(newLength, result);
    call.result(result);
}

// Hidden partition transfers: an address and a buffer of the given length.
template <typename F>
void sectors(Call& call, F fn) {
    const DeviceHandle h = call.handle();
    const unsigned address = call.in.u32();
    const unsigned length = call.in.u16() % 4097;
    Bytes data = call.bytes(length);
    call.result(fn(h, address, call.orNull(data.data()), length));
}

// Counter reads and steps: a slot (valid ones are 0 to 5) and the value's place.
template <typename F>
void counter(Call& call, F fn) {
    const DeviceHandle h = call.handle();
    const unsigned slot = call.in.byte();
    auto value = std::make_unique<unsigned>(0);
    call.result(fn(h, slot, call.orNull(value.get())));
}

// Commands with one 32-bit output.
template <typename F>
void size(Call& call, F fn) {
    auto value = std::make_unique<unsigned>(0);
    call.result(fn(call.handle(), call.orNull(value.get())));
}

// --- device handle and trace -----------------------------------------------

DRIVER(OpenDevice) {
    Bytes path = call.text(64);
    const char* p = call.orNull(path.text());
    const DeviceHandle handle = fn(p);
    require(p != nullptr || handle == UDISK_INVALID_HANDLE, "OpenDevice(NULL) gave a handle");
    if (handle != UDISK_INVALID_HANDLE) {
        call.session.opened(handle);
        call.session.device = handle;
    }
    call.result(handle != UDISK_INVALID_HANDLE);
}

DRIVER(CloseDevice) {
    const DeviceHandle h = call.handle();
    const int result = fn(h);
    require(!(call.invalidHandle() || call.unknownHandle()) || result == UDISK_E_HANDLE,
            "CloseDevice accepted a handle it never issued");
    call.result(result);
}

// A receiver setter: installs the checked receiver or none, and must give
// back the one in force, which the session keeps in `inForce`.
template <typename Setter, typename Receiver>
void swapReceiver(Call& call, Setter fn, Receiver checked, Receiver& inForce, const char* what) {
    const Receiver next = call.orNull(checked);
    require(fn(next) == inForce, what);
    inForce = next;
    call.result(0);
}

DRIVER(SetTraceSink) {
    swapReceiver(call, fn, TraceSink{&checkedTraceSink}, call.session.sink,
                 "SetTraceSink did not return the receiver in force");
}

DRIVER(UdiskSetConsoleReceiver) {
    swapReceiver(call, fn, ConsoleReceiver{&checkedConsoleReceiver}, call.session.console,
                 "UdiskSetConsoleReceiver did not return the receiver in force");
}

DRIVER(UdiskResultText) {
    const int code = static_cast<int>(call.in.u32());
    const char* text = fn(code);
    require(text != nullptr && std::strlen(text) > 0, "a result code without a text");
    call.result(0);
}

// Export names to ask about: ones whose family gives -5 and -6 their own
// meanings, one of no family, and none.
const char* exportNameOf(Call& call) {
    static const char* const names[] = {"cmdLogin",     "cmdUsbEncPcDec", "cmdWriteISO",
                                        "cmdGetChipid", "noSuchExport",   ""};
    const uint8_t pick = call.in.byte();
    return pick >= sizeof names / sizeof names[0] ? nullptr : names[pick];
}

DRIVER(UdiskResultTextFor) {
    const int code = static_cast<int>(call.in.u32());
    const char* text = fn(code, exportNameOf(call));
    require(text != nullptr && std::strlen(text) > 0, "a result code without a text for an export");
    call.result(0);
}

DRIVER(UdiskResultName) {
    const int code = static_cast<int>(call.in.u32());
    const char* name = fn(code, exportNameOf(call));
    require(name != nullptr && std::strlen(name) > 0, "a result code without a name");
    call.result(0);
}

// The record of the call before: its size as asked, its texts terminated,
// its category one of the header's and in step with its result.
DRIVER(UdiskLastCallInfo) {
    UdiskCallInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const uint8_t form = call.in.byte() % 4;  // null, too small, exact, larger than the library's
    struct Larger {
        UdiskCallInfo info;
        unsigned char more[8];
    } larger;
    std::memset(&larger, 0xA5, sizeof larger);
    UdiskCallInfo* target = form == 3 ? &larger.info : &info;
    target->size = form == 1 ? sizeof info - 1 : form == 3 ? sizeof larger : sizeof info;
    const int result = fn(form == 0 ? nullptr : target);
    require(result == (form <= 1 ? UDISK_E_ARGUMENT : UDISK_OK), "a call record query with a wrong result");
    if (result == UDISK_OK) {
        require(target->size == sizeof info, "a call record of another size");
        require(target->category >= UDISK_WHY_SUCCESS && target->category <= UDISK_WHY_INTERNAL,
                "a call record of no known category");
        require(target->category != UDISK_WHY_SUCCESS || target->result >= 0, "a failure recorded as a success");
        require(std::memchr(target->exportName, 0, sizeof target->exportName) &&
                    std::memchr(target->step, 0, sizeof target->step) &&
                    std::memchr(target->systemText, 0, sizeof target->systemText) &&
                    std::memchr(target->detail, 0, sizeof target->detail) &&
                    std::memchr(target->hint, 0, sizeof target->hint),
                "an unterminated text in the call record");
        require(target->category != UDISK_WHY_DEVICE_STATUS || target->scsiStatus > 0,
                "a device status failure without a status");
        if (form == 3) {
            for (unsigned char c : larger.more) require(c == 0xA5, "the call record wrote past the library's struct");
        }
    }
    call.result(result);
}

DRIVER(UdiskSetWireReceiver) {
    swapReceiver(call, fn, WireReceiver{&checkedWireReceiver}, call.session.wire,
                 "UdiskSetWireReceiver did not return the receiver in force");
}

DRIVER(UdiskVersion) {
    const char* version = fn();
    require(version != nullptr && std::strlen(version) > 0, "an empty version");
    call.result(0);
}

// --- identity ----------------------------------------------------------------

DRIVER(cmdGetTotalSectorCnt) { plain(call, fn); }
DRIVER(cmdGetLunIdx) { plain(call, fn); }

DRIVER(UdiskGetTotalSectorCount64) {
    constexpr uint64_t kUntouched = 0xA5A5A5A5A5A5A5A5ull;
    auto count = std::make_unique<uint64_t>(kUntouched);
    const int result = fn(call.handle(), call.orNull(count.get()));
    require(result == UDISK_OK || *count == kUntouched, "the count was written by a failed call");
    require(result != UDISK_OK || *count <= 0xFFFFFFFFull, "a count beyond the device's 32 bits");
    call.result(result);
}
DRIVER(cmdIsQueltDev) { plain(call, fn); }

DRIVER(cmdGetChipid) {
    Bytes id = call.zeros(8);
    call.result(fn(call.handle(), call.orNull(id.data())));
}

DRIVER(cmdGetFirmwareVersion) {
    Bytes version = call.zeros(8);
    call.result(fn(call.handle(), call.orNull(version.data())));
}

DRIVER(cmdGetDevVidPidSn) {
    auto vid = std::make_unique<unsigned short>(0), pid = std::make_unique<unsigned short>(0);
    Bytes sn = call.zeros(9);
    const DeviceHandle h = call.handle();
    call.result(fn(h, call.orNull(vid.get()), call.orNull(pid.get()), call.orNull(sn.data())));
}

DRIVER(cmdGetDevVenderProduct) {
    Bytes vendor = call.zeros(15), product = call.zeros(15);
    const DeviceHandle h = call.handle();
    call.result(fn(h, call.orNull(vendor.text()), call.orNull(product.text())));
}

// --- provisioning and resets -------------------------------------------------

DRIVER(cmdSetPidVidSnVersionVendorProductdescriptor) {
    const DeviceHandle h = call.handle();
    const unsigned short pid = call.in.u16(), vid = call.in.u16();
    Bytes sn = call.text(12);
    call.result(fn(h, pid, vid, call.orNull(sn.text())));
}

DRIVER(cmdSetVendorProductdescriptor) {
    const DeviceHandle h = call.handle();
    Bytes vendor = call.text(20), product = call.text(20);
    call.result(fn(h, call.orNull(vendor.text()), call.orNull(product.text())));
}

DRIVER(cmdUSBReset) { plain(call, fn); }
DRIVER(cmdChipReset) { plain(call, fn); }

// --- partitions ----------------------------------------------------------------

// Image writing: a synthetic image (only in the test services' seam, never a
// real file) of up to three chunks and a bit, refusals of its open, size or
// n-th read, and a progress callback that may stop the write; the callback
// of the int user value or the one of the pointer context.
struct Progress {
    int user = 0;
    int stopAt = 0;  // the call that returns 0 (0: none)
    int calls = 0;
    uint64_t written = 0;
    uint64_t size = 0;  // the image's size, which every call must report
};
Progress progress;

int progressStep(uint64_t written, uint64_t total) {
    require(total == progress.size, "the progress total is not the image's size");
    require(written >= progress.written && written <= total, "progress went back or beyond the total");
    progress.written = written;
    return ++progress.calls == progress.stopAt ? 0 : 1;
}

int UDISK_CALL progressCallback(int user, int written, int total) {
    require(user == progress.user, "the progress callback got another user value");
    return progressStep(static_cast<uint32_t>(written), static_cast<uint32_t>(total));
}

int UDISK_CALL contextProgress(void* context, uint64_t written, uint64_t total) {
    require(context == &progress, "the progress callback got another context");
    return progressStep(written, total);
}

template <typename F, typename Callback>
void writeImage(Call& call, F fn, Callback callback) {
    const DeviceHandle h = call.handle();
    test::ImageSeam& seam = imageSeam();
    const char* path = "fuzz.iso";
    const uint32_t size = call.in.u32() % (3 * 65536 + 2);
    seam.synthetic[path] = size;
    const uint8_t refusals = call.in.byte();
    seam.refuseOpen = (refusals & 1) ? 2 : 0;
    seam.refuseSize = (refusals & 2) ? 5 : 0;
    seam.refuseRead = (refusals >> 2) & 3;  // 0: none
    progress = Progress{static_cast<int>(call.in.u32()), (refusals >> 4) & 7, 0, 0, size};
    int result = 0;
    if constexpr (std::is_same_v<Callback, ProgressCallback>) {
        result = fn(h, call.orNull(path), call.orNull(callback), progress.user);
    } else {
        result = fn(h, call.orNull(path), call.orNull(callback), static_cast<void*>(&progress));
    }
    require(seam.open() == 0, "the image file was left open");
    call.result(result);
}

DRIVER(cmdWriteISO) { writeImage(call, fn, &progressCallback); }
DRIVER(cmdWriteRestoreISO) { writeImage(call, fn, &progressCallback); }
DRIVER(UdiskWriteISO) { writeImage(call, fn, &contextProgress); }
DRIVER(UdiskWriteRestoreISO) { writeImage(call, fn, &contextProgress); }

// The volume flows, on the session's links (every open reads the input) and
// its format service; file-system code 3 is none of the three.
DRIVER(cmdCreateEncryptedPartition) {
    Bytes label = call.text(40);
    const int fileSystem = call.in.byte() % 4;
    call.result(fn(call.orNull(kVolumePath), fileSystem, call.orNull(label.text())));
}

// Arms, disarms or asks for a stop of the volume flows (3: a request of no kind).
DRIVER(UdiskStopVolumeFlow) {
    const int request = call.in.byte() % 4;
    const int result = fn(request);
    require(result == (request <= UDISK_STOP_NOW ? UDISK_OK : UDISK_E_ARGUMENT), "a stop request with a wrong result");
    call.result(result);
}

DRIVER(cmdFormatOrdinaryPartition) {
    Bytes label = call.text(40);
    const int letter = call.in.byte();
    const int fileSystem = call.in.byte() % 4;
    call.result(fn(letter, fileSystem, call.orNull(label.text())));
}

DRIVER(cmdGetPartTbl) {
    Bytes table = call.zeros(16);
    auto count = std::make_unique<unsigned char>(0);
    const DeviceHandle h = call.handle();
    call.result(fn(h, call.orNull(table.data()), call.orNull(count.get())));
}

DRIVER(cmdSetPartTbl) {
    const DeviceHandle h = call.handle();
    const unsigned char count = call.in.byte();
    Bytes table = call.bytes(2u * count);  // two bytes per entry
    call.result(fn(h, call.orNull(table.data()), count));
}

DRIVER(cmdPartInfo) {
    auto flags = std::make_unique<unsigned char>(0);
    call.result(fn(call.handle(), call.orNull(flags.get())));
}

DRIVER(cmdSetPartInfo) {
    const DeviceHandle h = call.handle();
    const unsigned char a = call.in.byte(), b = call.in.byte();
    call.result(fn(h, a, b));
}

DRIVER(cmdUpdataTempReadOnly) {
    const DeviceHandle h = call.handle();
    call.result(fn(h, static_cast<int>(call.in.u32())));
}

DRIVER(cmdGetHidePartSize) { size(call, fn); }
DRIVER(cmdHiddenPartMaxLBA) { size(call, fn); }
DRIVER(cmdGetLimitedHidePartSize) { size(call, fn); }

DRIVER(cmdHidePartitionPoints) {
    const DeviceHandle h = call.handle();
    call.result(fn(h, call.in.u32()));
}

// --- passwords -----------------------------------------------------------------

DRIVER(cmdLogin) { onePassword(call, fn); }
DRIVER(cmdLogout) { plain(call, fn); }
DRIVER(cmdChangePasswd) { twoPasswords(call, fn); }
DRIVER(cmdHideRWPassword) { onePassword(call, fn); }
DRIVER(cmdChangeHideRWPassword) { twoPasswords(call, fn); }
DRIVER(cmdHideRPassword) { onePassword(call, fn); }
DRIVER(cmdChangeHideRPassword) { twoPasswords(call, fn); }
DRIVER(cmdAdministratorPassword) { onePassword(call, fn); }
DRIVER(cmdChangeAdministratorPassword) { twoPasswords(call, fn); }
DRIVER(cmdVerifyConfiguratorPassword) { onePassword(call, fn); }
DRIVER(cmdChangeConfiguratorPassword) { twoPasswords(call, fn); }
DRIVER(cmdConfigOver) { plain(call, fn); }
DRIVER(cmdUpdateSM1) { plain(call, fn); }
DRIVER(cmdCloseHideR) { plain(call, fn); }
DRIVER(cmdCloseHideRW) { plain(call, fn); }
DRIVER(cmdInitUDisk) { plain(call, fn); }

// --- hidden storage --------------------------------------------------------------

DRIVER(cmdHiddenPartWr) { sectors(call, fn); }
DRIVER(cmdHiddenPartRd) { sectors(call, fn); }
DRIVER(cmdHiddenPartRd_OOB) { sectors(call, fn); }
DRIVER(cmdLimitedHiddenPartWr) { sectors(call, fn); }
DRIVER(cmdLimitedHiddenPartRead) { sectors(call, fn); }
DRIVER(cmdBeginUpdateData) { plain(call, fn); }
DRIVER(cmdEndUpdateData) { plain(call, fn); }

DRIVER(cmdSetDataAdd) { counter(call, fn); }
DRIVER(cmdGetDataAdd) { counter(call, fn); }
DRIVER(cmdSetDataCut) { counter(call, fn); }
DRIVER(cmdGetDataCut) { counter(call, fn); }

DRIVER(cmdSetInitialAdd) {
    const DeviceHandle h = call.handle();
    const unsigned slot = call.in.byte(), value = call.in.u32();
    call.result(fn(h, slot, value));
}

DRIVER(cmdSetInitialCut) {
    const DeviceHandle h = call.handle();
    const unsigned slot = call.in.byte(), value = call.in.u32();
    call.result(fn(h, slot, value));
}

// --- SM2 secure channel ------------------------------------------------------------

DRIVER(cmdGetRandom) {
    const DeviceHandle h = call.handle();
    const unsigned length = call.in.u32();  // only the low 16 bits count
    Bytes buffer = call.zeros(length & 0xFFFF);
    call.result(fn(h, call.orNull(buffer.data()), length));
}

DRIVER(cmdFirmwareToGenerateKeyPair) { plain(call, fn); }
DRIVER(cmdSendGenerateECKey) { plain(call, fn); }

DRIVER(cmdSendBuf) {
    const DeviceHandle h = call.handle();
    const int length = static_cast<int8_t>(call.in.byte()) * 2 + (call.in.byte() & 1);  // -256..255
    Bytes plain = call.bytes(length > 0 ? static_cast<size_t>(length) : 0);
    call.session.peer.expectSealed(plain.data(), plain.size());
    const int result = fn(h, call.orNull(plain.data()), length);
    // With an intact device key only the host's own sealing can fail with -1.
    require(!call.session.peer.deviceKeyIntact() || result != UDISK_E_ANSWER,
            "a buffer was not sealed for an intact device key");
    call.result(result);
}

// The host key pair as PKCS#8 bytes: the input's own bytes, or the current
// pair's with some bytes replaced. A refused import keeps the pair as it was.
DRIVER(UdiskImportHostKey) {
    unsigned char before[512];
    const int beforeLength = UdiskExportHostKey(before, sizeof before);
    Bytes der(0);
    int length = 0;
    if ((call.in.byte() & 1) && beforeLength > 0) {
        der = Bytes(static_cast<size_t>(beforeLength));
        std::memcpy(der.data(), before, static_cast<size_t>(beforeLength));
        for (uint8_t changes = call.in.byte() % 4; changes > 0; --changes) {
            const size_t at = call.in.u16() % der.size();
            der.data()[at] = call.in.byte();
        }
        length = beforeLength;
    } else {
        length = static_cast<int16_t>(call.in.u16()) % 320;
        der = call.bytes(length > 0 ? static_cast<size_t>(length) : 0);
    }
    const int result = fn(call.orNull(der.data()), length);
    if (result != UDISK_OK) {
        unsigned char after[512];
        const int afterLength = UdiskExportHostKey(after, sizeof after);
        require(afterLength == beforeLength &&
                    (beforeLength <= 0 || std::memcmp(before, after, static_cast<size_t>(beforeLength)) == 0),
                "a refused import changed the host key");
        OPENSSL_cleanse(after, sizeof after);
    }
    OPENSSL_cleanse(before, sizeof before);
    call.result(result);
}

DRIVER(UdiskExportHostKey) {
    const int capacity = static_cast<int16_t>(call.in.u16()) % 400;
    Bytes der(capacity > 0 ? static_cast<size_t>(capacity) : 0);
    const int result = fn(call.orNull(der.data()), capacity);
    require(result <= 0 || capacity == 0 || result <= capacity, "an export longer than its buffer");
    OPENSSL_cleanse(der.data(), der.size());
    call.result(result);
}

DRIVER(cmdUsbSignPcVerify) {
    const DeviceHandle h = call.handle();
    Bytes id = call.text(40);  // over 32 characters: the library asks the console for another
    const int result = fn(h, call.orNull(id.text()));
    const Sm2Peer& peer = call.session.peer;
    if (peer.signatureBuilt()) {
        require(!peer.signatureIntact() || result == UDISK_OK, "a valid device signature was refused");
        require(peer.signatureIntact() || result == UDISK_E_ANSWER, "a changed device signature was accepted");
    }
    call.result(result);
}

DRIVER(cmdPCSignUsbVerify) { plain(call, fn); }

DRIVER(UdiskLastDeviceVerdict) {
    unsigned char verdict[4] = {};
    const int result = fn(call.orNull(verdict));
    require(result == UDISK_OK || result == UDISK_E_REFUSED || result == UDISK_E_ARGUMENT,
            "a verdict query with a code of its own");
    call.result(result);
}

DRIVER(cmdUsbEncPcDec) {
    const DeviceHandle h = call.handle();
    const int length = static_cast<int8_t>(call.in.byte()) + (call.in.byte() & 0x3F);  // -128..190
    const size_t room = (length > 0 ? static_cast<size_t>(length) : 0) + 1;
    Bytes out = call.zeros(room);
    const int result = fn(h, call.orNull(out.data()), length);
    const Sm2Peer& peer = call.session.peer;
    if (peer.encryptedBuilt()) {
        if (peer.encryptedIntact()) {
            const auto& plain = peer.encryptedPlain();
            require(result == UDISK_OK, "data the device encrypted for the host key was not decrypted");
            require(plain.size() + 1 == room && std::equal(plain.begin(), plain.end(), out.data()) &&
                        out.data()[plain.size()] == 0,
                    "the host decrypted other data than the device encrypted");
        } else {
            require(result == UDISK_E_DECRYPT, "a changed ciphertext was decrypted");
        }
    }
    call.result(result);
}

// --- the table -------------------------------------------------------------------

#define UDISK_FUZZ_EXPORT(name, ordinal)                                                                  \
    static_assert(Driver<Export::name>::defined, #name " (ordinal " #ordinal                              \
                                                       ") has no fuzz driver: "                           \
                                                       "write one in fuzz/drivers.cpp or list it with a " \
                                                       "reason in fuzz/exempt.txt");
#define UDISK_FUZZ_EXEMPT(name, ordinal, reason)
#include "fuzz_exports.inc"
#undef UDISK_FUZZ_EXPORT
#undef UDISK_FUZZ_EXEMPT

struct Entry {
    int ordinal;
    const char* name;
    void (*drive)(Call&);
};

const Entry kEntries[] = {
#define UDISK_FUZZ_EXPORT(name, ordinal) \
    {ordinal, #name, [](Call& call) { Driver<Export::name>::drive(call, &::name); }},
#define UDISK_FUZZ_EXEMPT(name, ordinal, reason)
#include "fuzz_exports.inc"
#undef UDISK_FUZZ_EXPORT
#undef UDISK_FUZZ_EXEMPT
};

// The entry of `selector`: the export with that ordinal, else one by position.
const Entry& pick(uint8_t selector) {
    for (const Entry& e : kEntries) {
        if (e.ordinal == selector) return e;
    }
    return kEntries[selector % std::size(kEntries)];
}

}  // namespace

void runCommand(Session& session) {
    const Entry& entry = pick(session.input.byte());
    Call call(session, entry.name, session.input.byte());
    session.peer.beginCommand();
    const size_t uses = consoleUses();
    entry.drive(call);
    require(!session.console || consoleUses() == uses, "the console was used while a console receiver was set",
            entry.name);
}

int ordinalOf(std::string_view name) {
    for (const Entry& e : kEntries) {
        if (name == e.name) return e.ordinal;
    }
    return -1;
}

}  // namespace udisk::fuzz
