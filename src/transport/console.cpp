// SPDX-License-Identifier: Apache-2.0
#include "transport/console.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace udisk::console {
namespace {

thread_local const char* t_export = "";

// The receiver and the lock its calls take turns on: one call at a time, and
// none of a receiver after it was replaced.
struct Receiver {
    std::mutex mutex;
    ConsoleReceiver receiver = nullptr;
};

Receiver& state() {
    static Receiver* instance = new Receiver;  // outlives every static destructor
    return *instance;
}

std::wstring widened(std::string_view text) {
    std::vector<wchar_t> wide(text.size() + 1);
    const size_t n =
        text.empty() ? 0 : platform::services().narrowToWide(text.data(), text.size(), wide.data(), wide.size() - 1);
    return std::wstring(wide.data(), n);
}

// Hands the event to the receiver, if one is set: true then, with its result in `result`.
bool deliver(int event, std::wstring_view text, char* reply, size_t capacity, int& result) {
    Receiver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.receiver) return false;
    const std::wstring line(text);
    result = r.receiver(event, t_export, line.c_str(), reply, static_cast<int>(capacity));
    return true;
}

bool deliver(int event, std::wstring_view text) {
    int ignored = 0;
    return deliver(event, text, nullptr, 0, ignored);
}

}  // namespace

ExportScope::ExportScope(const char* exportName) : previous_(t_export) { t_export = exportName; }
ExportScope::~ExportScope() { t_export = previous_; }

void out(std::string_view text) {
    if (!deliver(UDISK_CONSOLE_OUT, widened(text))) platform::services().writeOut(text);
}

void outWide(std::wstring_view text) {
    if (!deliver(UDISK_CONSOLE_OUT, text)) platform::services().writeOutWide(text);
}

void err(std::string_view text) {
    if (!deliver(UDISK_CONSOLE_ERR, widened(text))) platform::services().writeErr(text);
}

void pause() {
    if (!deliver(UDISK_CONSOLE_PAUSE, L"")) platform::services().waitForKey();
}

bool readWord(std::wstring_view prompt, char* word, size_t capacity) {
    if (capacity == 0) return false;
    word[0] = '\0';
    int given = 0;
    if (deliver(UDISK_CONSOLE_READ, prompt, word, capacity, given)) {
        word[capacity - 1] = '\0';  // whatever the receiver left, the word ends in the buffer
        return given != 0;
    }
    platform::services().writeOutWide(prompt);
    return platform::services().readWord(word, capacity);
}

ConsoleReceiver setReceiver(ConsoleReceiver receiver) {
    Receiver& r = state();
    std::lock_guard<std::mutex> lock(r.mutex);
    ConsoleReceiver previous = r.receiver;
    r.receiver = receiver;
    return previous;
}

}  // namespace udisk::console
