// SPDX-License-Identifier: Apache-2.0
// Services that pass every call on to other services (by default the
// system's): the base of replacements that change a few calls only, such as
// the test doubles and the benchmarks' quiet console.
#pragma once

#include "platform/platform.h"

namespace udisk::platform {

// Hands the calls of the services interface unchanged to a wrapped object, reached through one
// reference fixed at construction. A subclass overrides the calls it wants to change, and the rest
// keep the wrapped behaviour. Forwarding runs one way: calls the wrapped object makes on itself do
// not come back through a subclass's overrides.
class ForwardingServices : public Services {
public:
    // The wrapped object is not owned and must outlive this one.
    explicit ForwardingServices(Services& next) : next_(next) {}
    ForwardingServices() : ForwardingServices(systemServices()) {}

    std::unique_ptr<Link> open(const char* path) override { return next_.open(path); }
    void sleep(uint32_t milliseconds) override { next_.sleep(milliseconds); }
    std::unique_ptr<ImageFile> openImage(const char* path) override { return next_.openImage(path); }
    // writeLayout reads the error, unlocks and sets the error back, so this call and setLastError
    // must reach the same store; a subclass that replaces one has to keep the other in step.
    uint32_t lastError() override { return next_.lastError(); }
    void setLastError(uint32_t code) override { next_.setLastError(code); }
    std::wstring errorText(uint32_t code) override { return next_.errorText(code); }
    uint32_t invalidHandleError() override { return next_.invalidHandleError(); }
    size_t narrowToWide(const char* text, size_t length, wchar_t* out, size_t capacity) override {
        return next_.narrowToWide(text, length, out, capacity);
    }
    size_t utf16ToOem(const char16_t* text, size_t count, char* out, size_t capacity) override {
        return next_.utf16ToOem(text, count, out, capacity);
    }
    void writeOut(std::string_view text) override { next_.writeOut(text); }
    void writeOutWide(std::wstring_view text) override { next_.writeOutWide(text); }
    void writeErr(std::string_view text) override { next_.writeErr(text); }
    void waitForKey() override { next_.waitForKey(); }
    bool readWord(char* out, size_t capacity) override { return next_.readWord(out, capacity); }
    uint32_t wrongDiskError() override { return next_.wrongDiskError(); }
    uint32_t notSupportedError() override { return next_.notSupportedError(); }
    uint32_t timedOutError() override { return next_.timedOutError(); }
    uint64_t secondsSinceEpoch() override { return next_.secondsSinceEpoch(); }
    std::string drivePath(char letter) override { return next_.drivePath(letter); }
    bool format(const FormatJob& job, const FormatReport& report) override { return next_.format(job, report); }

protected:
    // Lets an override add to the wrapped behaviour instead of replacing it.
    Services& next() { return next_; }

private:
    Services& next_;
};

}  // namespace udisk::platform
