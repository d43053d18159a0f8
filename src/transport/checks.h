// Argument checks shared by the commands.
#pragma once

#include "transport/handles.h"
#include "transport/trace.h"

namespace udisk {

// True (after tracing "INVALID device HANDLE \r\n") when the handle is the invalid value.
inline bool rejectInvalidHandle(DeviceHandle handle) {
    if (!transport::isInvalid(handle)) return false;
    trace(0, L"INVALID device HANDLE \r\n");
    return true;
}

}  // namespace udisk
