// SPDX-License-Identifier: Apache-2.0
// api/: the exported C functions, one thin guarded call each into a command
// family, and UDiskApi.def, the one list of exported names and ordinals.
// Uses the command families, transport/ (handles, trace) and common/; no
// device logic of its own.
//
// Exported entry points call into the command families through `guarded`, so
// that no C++ exception ever crosses the C boundary.
#pragma once

#include <utility>

#include "transport/call_record.h"
#include "transport/console.h"
#include "udiskapi.h"

namespace udisk::api {

// Host-side failure (allocation and the like): reported as a failed host step.
constexpr int kInternalFailure = UDISK_E_ANSWER;

// Runs the export `exportName` and records its outcome for the calling
// thread (UdiskLastCallInfo).
template <typename F>
int guarded(const char* exportName, F&& call) noexcept {
    try {
        transport::CallScope record(exportName);
        try {
            return record.finish(std::forward<F>(call)());
        } catch (...) {
            return record.internalFailure(kInternalFailure);
        }
    } catch (...) {
        return kInternalFailure;
    }
}

// `guarded` for an export that may use the console: its console lines reach
// a console receiver with `exportName`.
template <typename F>
int guardedConsole(const char* exportName, F&& call) noexcept {
    const console::ExportScope scope(exportName);
    return guarded(exportName, std::forward<F>(call));
}

}  // namespace udisk::api
