// SPDX-License-Identifier: Apache-2.0
// Diagnostic trace: wide lines handed to the process-wide TraceSink.
#pragma once

#include "udiskapi.h"

namespace udisk {

// Formats `format` (printf-style, wide) into at most 1023 characters and
// passes the line to the sink, if one is set. Does nothing when `skip` is non-zero.
void trace(int skip, const wchar_t* format, ...);

// `trace` for a line that says why the running export fails: the line,
// without its line end, is also the detail of the call's record.
void traceReason(const wchar_t* format, ...);

// Traces "<text> failed with error <code>: <system message>" for the calling
// thread's last system error. Does nothing when `skip` is non-zero.
void traceSystemError(int skip, const wchar_t* format, ...);

// Converts `length` bytes of narrow text (default code page) into the shared
// 256-character buffer and returns it. Callers copy the result at once.
const wchar_t* toWide(const char* text, int length);

TraceSink setTraceSink(TraceSink sink);
TraceSink traceSink();

}  // namespace udisk
