// SPDX-License-Identifier: Apache-2.0
// Exports: device handle, trace sink and result texts.
#include "api/guard.h"
#include "common/result_codes.h"
#include "transport/call_record.h"
#include "transport/console.h"
#include "transport/handles.h"
#include "transport/trace.h"
#include "transport/wire_view.h"

extern "C" {

// Opens and closes devices, installs the trace, console and wire receivers, and turns result codes
// into words. Only OpenDevice and CloseDevice run under guarded; the others call straight through.
UDISK_API TraceSink UDISK_CALL SetTraceSink(TraceSink sink) { return udisk::setTraceSink(sink); }

UDISK_API ConsoleReceiver UDISK_CALL UdiskSetConsoleReceiver(ConsoleReceiver receiver) {
    return udisk::console::setReceiver(receiver);
}

UDISK_API const char* UDISK_CALL UdiskResultText(int code) { return udisk::results::text(code); }

// The null test must come first, because textFor takes a string_view and building one from a null
// pointer is undefined.
UDISK_API const char* UDISK_CALL UdiskResultTextFor(int code, const char* exportName) {
    return exportName ? udisk::results::textFor(code, exportName) : udisk::results::text(code);
}

// An empty name matches no export, so familyOf gives Family::Any and the lookup goes on without a
// family.
UDISK_API const char* UDISK_CALL UdiskResultName(int code, const char* exportName) {
    return udisk::results::nameFor(code, exportName ? exportName : "");
}

// Not wrapped in guarded, which would start a record for this call on the very thread whose last
// call is being asked for.
UDISK_API int UDISK_CALL UdiskLastCallInfo(UdiskCallInfo* info) { return udisk::transport::copyLastCall(info); }

UDISK_API WireReceiver UDISK_CALL UdiskSetWireReceiver(WireReceiver receiver) {
    return udisk::transport::wire::setReceiver(receiver);
}

UDISK_API DeviceHandle UDISK_CALL OpenDevice(const char* path) {
    // Starts out invalid, so an exception in openDevice still leaves the caller an invalid handle.
    DeviceHandle handle = UDISK_INVALID_HANDLE;
    udisk::api::guarded(__func__, [&] {
        handle = udisk::transport::openDevice(path);
        // This code serves only the call record; the int from guarded is dropped and the handle is
        // returned instead.
        return handle == UDISK_INVALID_HANDLE ? UDISK_E_HANDLE : UDISK_OK;
    });
    return handle;
}

UDISK_API int UDISK_CALL CloseDevice(DeviceHandle handle) {
    return udisk::api::guarded(__func__, [&] { return udisk::transport::closeDevice(handle); });
}

}  // extern "C"
