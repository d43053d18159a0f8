// SPDX-License-Identifier: Apache-2.0
#include "transport/call_record.h"

#include <cstddef>
#include <cstring>

#include "common/result_codes.h"
#include "common/unicode.h"
#include "platform/platform.h"

namespace udisk::transport {
namespace {

// Keeps two records per thread: one being filled in (`work`) and one that readers get
// (`published`). The outermost CallScope resets the first; while it is open, the functions in
// `cause` write details into it and may note a candidate category. finish() has settle() choose
// between that candidate and the plain meaning of the result, then copy the whole record across.
// Readers therefore see the last settled export, even while another one is running. Being
// thread-local, this state needs no lock.
constexpr int kNoCause = -1;

struct Record {
    UdiskCallInfo published{};  // what UdiskLastCallInfo copies
    UdiskCallInfo work{};       // the running export's
    // Open scopes on this thread. At 0 the functions in `cause` do nothing, so work done outside
    // an export leaves no trace.
    int depth = 0;
    int cause = kNoCause;     // the category a layer below noted
    bool ofTransfer = false;  // the cause is a failed transfer's, which a later one's success undoes
};

thread_local Record t_record;

template <size_t N>
void put(char (&field)[N], const std::string& text) {
    // Longer text is cut to N - 1 bytes, which leaves room for the terminating zero.
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// A text without the line end and spaces a trace line or system message ends with.
std::string trimmed(std::string text) {
    // Full stops go too: "Access is denied.\r\n" becomes "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

std::string utf8(const std::wstring& text) { return trimmed(unicode::wideToUtf8(text)); }

void clearFailure(UdiskCallInfo& info) {
    info.systemError = 0;
    // -1 stands for "none" here, because 0 is a real SCSI status (good) and a real sense key (no
    // sense).
    info.scsiStatus = -1;
    info.senseKey = info.asc = info.ascq = -1;
    info.senseLength = 0;
    info.cdbLength = 0;
    std::memset(info.sense, 0, sizeof info.sense);
    std::memset(info.cdb, 0, sizeof info.cdb);
    info.step[0] = info.systemText[0] = info.detail[0] = info.hint[0] = '\0';
}

// The category a result means in the export's family, without a cause.
int categoryOf(int result, results::Family family) {
    using results::Family;
    // Positive results are settled before the switch: in the Access family they mean that the
    // device refused, in the others they count as success.
    if (result > 0) return family == Family::Access ? UDISK_WHY_DEVICE_REFUSED : UDISK_WHY_SUCCESS;
    switch (result) {
        case UDISK_OK: return UDISK_WHY_SUCCESS;
        case UDISK_E_ANSWER: return UDISK_WHY_ANSWER;
        case UDISK_E_HANDLE: return UDISK_WHY_HANDLE;
        case UDISK_E_ARGUMENT: return UDISK_WHY_ARGUMENT;
        case UDISK_E_TRANSFER: return UDISK_WHY_SYSTEM;
        case UDISK_E_REFUSED: return family == Family::Sm2 ? UDISK_WHY_NO_HOST_KEY : UDISK_WHY_DEVICE_REFUSED;
        case UDISK_E_DECRYPT: return family == Family::Sm2 ? UDISK_WHY_DECRYPT : UDISK_WHY_IMAGE;
        case UDISK_E_IMAGE_FILE: return UDISK_WHY_IMAGE;
        case UDISK_E_LAYOUT:
        case UDISK_E_FORMAT: return UDISK_WHY_VOLUME;
        case UDISK_E_NO_PARTITION: return UDISK_WHY_NO_PARTITION;
        case UDISK_E_CANCELLED: return UDISK_WHY_CANCELLED;
        default: return UDISK_WHY_INTERNAL;
    }
}

// Whether a noted cause explains `result` better than the result alone.
bool explains(int cause, int result) {
    // A cause may be left over from a step the export recovered from, so it counts only beside a
    // result it could have led to. A noted UDISK_WHY_BUSY with UDISK_E_ARGUMENT, for example, is
    // ignored and the result speaks for itself.
    switch (cause) {
        case UDISK_WHY_SYSTEM:
        case UDISK_WHY_HANDLE: return result == UDISK_E_TRANSFER || result == UDISK_E_HANDLE;
        case UDISK_WHY_DEVICE_STATUS:
        case UDISK_WHY_BUSY: return result == UDISK_E_TRANSFER;
        case UDISK_WHY_NO_DEVICE:
        case UDISK_WHY_PERMISSION:
        case UDISK_WHY_VIRTUAL_STATE:
        case UDISK_WHY_OPEN: return result == UDISK_E_HANDLE;
        // The one cause that qualifies a successful result. It replaces UDISK_WHY_SUCCESS in
        // settle(), so the details noted with it are not cleared.
        case UDISK_WHY_NOT_SCSI: return result == UDISK_OK;
        default: return false;
    }
}

void settle(int result) {
    Record& r = t_record;
    UdiskCallInfo& info = r.work;
    info.result = result;
    int category = categoryOf(result, results::familyOf(info.exportName));
    if (r.cause != kNoCause && explains(r.cause, result)) category = r.cause;
    info.category = category;
    // A success (or a device's answer to a password) leaves nothing of the
    // refusals it recovered from.
    if (category == UDISK_WHY_SUCCESS || category == UDISK_WHY_DEVICE_REFUSED) clearFailure(info);
    const uint32_t size = static_cast<uint32_t>(sizeof info);
    // Must be set before the copy: the scope's constructor zeroed it, and lastCall() takes a
    // published size of 0 to mean that no export has been settled.
    info.size = size;
    r.published = info;
}

}  // namespace

// The post-increment makes only the scope that found depth 0 the outer one. Nested scopes still
// raise the depth, but neither reset nor settle the record.
CallScope::CallScope(const char* exportName) : outer_(t_record.depth++ == 0) {
    if (!outer_) return;
    Record& r = t_record;
    std::memset(&r.work, 0, sizeof r.work);
    clearFailure(r.work);
    put(r.work.exportName, exportName ? exportName : "");
    r.cause = kNoCause;
    r.ofTransfer = false;
}

CallScope::~CallScope() { --t_record.depth; }

int CallScope::finish(int result) {
    if (outer_) settle(result);
    return result;
}

int CallScope::internalFailure(int result) {
    if (!outer_) return result;
    t_record.cause = UDISK_WHY_INTERNAL;
    settle(result);
    // explains() accepts UDISK_WHY_INTERNAL for no result, so settle() publishes the category of
    // the bare result; it is replaced here, after the copy.
    t_record.published.category = UDISK_WHY_INTERNAL;
    return result;
}

namespace cause {

void systemRefusal(const std::wstring& step, uint32_t code, const std::wstring& text) {
    Record& r = t_record;
    if (r.depth == 0) return;
    std::string what = utf8(step);
    const std::string failed = " failed";
    // Leaves the name of the step alone: "CreateFile failed" becomes "CreateFile". Text that is no
    // longer than the suffix is kept whole.
    if (what.size() > failed.size() && what.compare(what.size() - failed.size(), failed.size(), failed) == 0) {
        what.resize(what.size() - failed.size());
    }
    put(r.work.step, what);
    r.work.systemError = static_cast<int>(code);
    put(r.work.systemText, utf8(text));
    r.work.scsiStatus = -1;
    r.cause = UDISK_WHY_SYSTEM;
    r.ofTransfer = false;
}

void unknownHandle(const wchar_t* step) {
    if (t_record.depth == 0) return;
    std::string what = utf8(step);
    // Keeps the first word only, or the whole text when it has no space.
    const size_t space = what.find(' ');
    put(t_record.work.step, space == std::string::npos ? what : what.substr(0, space));
    t_record.cause = UDISK_WHY_HANDLE;
}

void deviceStatus(const wchar_t* step, const platform::ScsiRequest& request) {
    Record& r = t_record;
    if (r.depth == 0) return;
    UdiskCallInfo& info = r.work;
    // Wipes what an earlier refusal left, the command block included, so failedCdb() has to be
    // called after this function, not before it.
    clearFailure(info);
    std::string what = utf8(step);
    const size_t space = what.find(' ');
    put(info.step, space == std::string::npos ? what : what.substr(0, space));
    info.scsiStatus = request.scsiStatus;
    const int length = request.senseReturned < sizeof info.sense ? request.senseReturned : sizeof info.sense;
    std::memcpy(info.sense, request.sense, static_cast<size_t>(length));
    info.senseLength = length;
    // The return value can be ignored: for sense data of neither format the three fields are set
    // to -1.
    decodeSense(info.sense, length, info.senseKey, info.asc, info.ascq);
    r.cause = UDISK_WHY_DEVICE_STATUS;
}

void failedCdb(const uint8_t* cdb, uint8_t length) {
    if (t_record.depth == 0) return;
    const size_t n = length < sizeof t_record.work.cdb ? length : sizeof t_record.work.cdb;
    std::memcpy(t_record.work.cdb, cdb, n);
    t_record.work.cdbLength = static_cast<int>(n);
    // Marks the noted cause as one that a later successful request may undo. systemRefusal()
    // resets this mark, so there too failedCdb() must follow.
    t_record.ofTransfer = true;
}

void transferDone() {
    Record& r = t_record;
    // Causes without the transfer mark, such as those from open(), outlive later successful
    // requests.
    if (r.depth == 0 || r.cause == kNoCause || !r.ofTransfer) return;
    clearFailure(r.work);
    r.cause = kNoCause;
    r.ofTransfer = false;
}

void busy(const std::string& text) {
    if (t_record.depth == 0) return;
    if (!text.empty()) put(t_record.work.detail, trimmed(text));
    t_record.cause = UDISK_WHY_BUSY;
}

void argument(const wchar_t* text) {
    if (t_record.depth == 0 || text == nullptr) return;
    // Notes words but no cause; categoryOf() already maps UDISK_E_ARGUMENT to its category.
    put(t_record.work.detail, utf8(text));
}

void detail(const std::string& text) {
    if (t_record.depth == 0) return;
    put(t_record.work.detail, trimmed(text));
}

void open(int category, uint32_t code, const std::string& text, const std::string& hint) {
    Record& r = t_record;
    if (r.depth == 0) return;
    // With code 0 the system error and text noted earlier stay in place.
    if (code != 0) {
        r.work.systemError = static_cast<int>(code);
        put(r.work.systemText, utf8(platform::services().errorText(code)));
    }
    put(r.work.step, "open");
    if (!text.empty()) put(r.work.detail, trimmed(text));
    if (!hint.empty()) put(r.work.hint, hint);
    r.cause = category;
}

}  // namespace cause

const UdiskCallInfo& lastCall() {
    Record& r = t_record;
    if (r.published.size == 0) {  // no export has run on this thread yet
        // Gives a thread without a settled export the -1 markers instead of zeros, which would
        // read as a good status.
        clearFailure(r.published);
        r.published.size = sizeof r.published;
    }
    return r.published;
}

int copyLastCall(UdiskCallInfo* info) {
    // The first version of the struct ends with its hint.
    constexpr size_t kFirstVersion = offsetof(UdiskCallInfo, hint) + sizeof info->hint;
    if (info == nullptr || info->size < kFirstVersion) return UDISK_E_ARGUMENT;
    const UdiskCallInfo& record = lastCall();
    // Callers built with a shorter struct get only the part they have room for; a larger size is
    // cut to this record's.
    const size_t n = info->size < sizeof record ? info->size : sizeof record;
    std::memcpy(static_cast<void*>(info), &record, n);
    // Has to follow the memcpy, which overwrote the caller's size with the record's. It tells the
    // caller how many bytes were filled.
    info->size = static_cast<unsigned int>(n);
    return UDISK_OK;
}

// The pointer leads into this thread's record, so the text changes when its next outermost export
// starts.
const char* runningExport() { return t_record.depth > 0 ? t_record.work.exportName : ""; }

bool decodeSense(const uint8_t* sense, int length, int& key, int& asc, int& ascq) {
    key = asc = ascq = -1;
    if (sense == nullptr || length < 1) return false;
    // Drops the top bit, which is not part of the response code: 0xF0 is treated as 0x70.
    const uint8_t code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && length >= 3) {
        key = sense[2] & 0x0F;
        // Short fixed-format data still succeeds: 12 bytes give a key, while asc and ascq stay -1.
        if (length >= 13) asc = sense[12];
        if (length >= 14) ascq = sense[13];
        return true;
    }
    if ((code == 0x72 || code == 0x73) && length >= 2) {
        key = sense[1] & 0x0F;
        if (length >= 3) asc = sense[2];
        if (length >= 4) ascq = sense[3];
        return true;
    }
    return false;
}

}  // namespace udisk::transport
