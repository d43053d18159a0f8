// SPDX-License-Identifier: Apache-2.0
// The record of the calling thread's last export: what it returned and why
// (UdiskLastCallInfo). An export opens a CallScope; the layers below note the
// causes they meet (a refused request, a device's status, a refused
// argument, why an open failed); the scope's finish() settles the category
// from the result and the cause that explains it.
#pragma once

#include <cstdint>
#include <string>

#include "udiskapi.h"

namespace udisk::platform {
struct ScsiRequest;
}

namespace udisk::transport {

class CallScope {
public:
    // Starts the thread's record for `exportName`; a scope inside another
    // (an export the library calls itself) leaves the outer one's record.
    explicit CallScope(const char* exportName);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // Settles the record for the export's `result` and returns it.
    int finish(int result);
    // A host-side failure (an exception) ended the export with `result`.
    int internalFailure(int result);

private:
    bool outer_;
};

namespace cause {

// The system refused a step (`step`: what was being done); the thread's
// last system error and its text are taken by the caller.
void systemRefusal(const std::wstring& step, uint32_t code, const std::wstring& text);
// The request went to a handle that is closed or was never opened.
void unknownHandle(const wchar_t* step);
// The device answered `request` with a non-zero status.
void deviceStatus(const wchar_t* step, const platform::ScsiRequest& request);
// The command block of the request that failed.
void failedCdb(const uint8_t* cdb, uint8_t length);
// A request went through: a refusal noted before it was recovered from.
void transferDone();
// Another holder kept the device past the time-out.
void busy(const std::string& detail);
// The words of a refused argument, as the check traced them.
void argument(const wchar_t* text);
// More words about the failure (a virtual device's file that refused).
void detail(const std::string& text);
// Why an open failed (or, with a handle, what it found wrong).
void open(int category, uint32_t code, const std::string& detail, const std::string& hint);

}  // namespace cause

// The calling thread's record.
const UdiskCallInfo& lastCall();
// UdiskLastCallInfo: copies as much of the record as `info->size` takes;
// UDISK_E_ARGUMENT for a null `info` or a size below the first version's.
int copyLastCall(UdiskCallInfo* info);
// The export running on this thread ("" outside one).
const char* runningExport();

// The sense key, ASC and ASCQ of fixed or descriptor sense data; false when
// `sense` holds neither.
bool decodeSense(const uint8_t* sense, int length, int& key, int& asc, int& ascq);

}  // namespace udisk::transport
