// Exports: device handle, trace sink and result texts.
#include "api/guard.h"
#include "common/result_codes.h"
#include "transport/console.h"
#include "transport/handles.h"
#include "transport/trace.h"

extern "C" {

UDISK_API TraceSink UDISK_CALL SetTraceSink(TraceSink sink) { return udisk::setTraceSink(sink); }

UDISK_API ConsoleReceiver UDISK_CALL UdiskSetConsoleReceiver(ConsoleReceiver receiver) {
    return udisk::console::setReceiver(receiver);
}

UDISK_API const char* UDISK_CALL UdiskResultText(int code) { return udisk::results::text(code); }

UDISK_API DeviceHandle UDISK_CALL OpenDevice(const char* path) {
    try {
        return udisk::transport::openDevice(path);
    } catch (...) {
        return UDISK_INVALID_HANDLE;
    }
}

UDISK_API int UDISK_CALL CloseDevice(DeviceHandle handle) {
    return udisk::api::guarded([&] { return udisk::transport::closeDevice(handle); });
}

}  // extern "C"
