// SPDX-License-Identifier: Apache-2.0
#include "transport/trace.h"

#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

#include "common/unicode.h"
#include "platform/platform.h"
#include "transport/call_record.h"

namespace udisk {
namespace {

std::atomic<TraceSink> g_sink{nullptr};
wchar_t g_wideBuffer[256];

constexpr size_t kTraceCapacity = 1024;  // 1023 characters and the terminator

// Formats without a length limit; vswprintf reports truncation as a negative
// result on every platform, so the buffer grows until the text fits.
std::wstring formatWide(const wchar_t* format, va_list args) {
    std::vector<wchar_t> buffer(kTraceCapacity);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (written >= 0 && static_cast<size_t>(written) < buffer.size()) {
            return std::wstring(buffer.data(), static_cast<size_t>(written));
        }
        if (buffer.size() >= (1u << 20)) {
            buffer.back() = L'\0';
            return std::wstring(buffer.data());
        }
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

TraceSink setTraceSink(TraceSink sink) { return g_sink.exchange(sink); }
TraceSink traceSink() { return g_sink.load(); }

void trace(int skip, const wchar_t* format, ...) {
    if (skip != 0) return;
    va_list args;
    va_start(args, format);
    std::wstring text = formatWide(format, args);
    va_end(args);
    wchar_t line[kTraceCapacity];
    size_t n = text.size() < kTraceCapacity - 1 ? text.size() : kTraceCapacity - 1;
    text.copy(line, n);
    line[n] = L'\0';
    if (TraceSink sink = g_sink.load()) sink(line);
}

void traceReason(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = formatWide(format, args);
    va_end(args);
    transport::cause::detail(unicode::wideToUtf8(text));
    trace(0, L"%ls", text.c_str());
}

void traceSystemError(int skip, const wchar_t* format, ...) {
    if (skip != 0) return;
    platform::Services& os = platform::services();
    const uint32_t code = os.lastError();  // first, before anything can change it
    va_list args;
    va_start(args, format);
    std::wstring text = formatWide(format, args);
    va_end(args);
    std::wstring message = os.errorText(code);
    transport::cause::systemRefusal(text, code, message);
    os.setLastError(code);  // as it was, for the caller
    TraceSink sink = g_sink.load();
    if (!sink) return;
    std::wstring line = text + L" failed with error " + std::to_wstring(code) + L": " + message;
    const size_t capacity = message.size() + text.size() + 40;
    if (line.size() > capacity - 1) line.resize(capacity - 1);
    sink(line.c_str());
}

const wchar_t* toWide(const char* text, int length) {
    g_wideBuffer[0] = L'\0';
    if (text == nullptr || length <= 0) return g_wideBuffer;
    const size_t capacity = sizeof g_wideBuffer / sizeof g_wideBuffer[0];
    size_t n = platform::services().narrowToWide(text, static_cast<size_t>(length), g_wideBuffer, capacity);
    // A text that needs the whole buffer is cut and terminated in its last place.
    if (n >= capacity) n = capacity - 1;
    g_wideBuffer[n] = L'\0';
    return g_wideBuffer;
}

}  // namespace udisk
