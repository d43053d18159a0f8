// SPDX-License-Identifier: Apache-2.0
// Test doubles of the platform seam: a recording clock, a captured console
// and scripted console input. Everything else goes to the real services.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/forwarding_services.h"

namespace udisk::test {

// The image-file seam as the tests see it: files opened and closed, reads,
// refusals of each step, and files that exist only here.
struct ImageSeam {
    int opens = 0;                    // successful opens
    int closes = 0;                   // files closed again
    int reads = 0;                    // reads asked for
    std::vector<uint32_t> readSizes;  // bytes asked for by each read
    uint32_t refuseOpen = 0;          // non-zero: opens fail with this system error
    uint32_t refuseSize = 0;          // non-zero: sizing fails with this system error
    int refuseRead = 0;               // the n-th read (1 = first) fails with system error 5
    // Files that exist only in the seam: path -> size; byte i holds
    // syntheticByte(i), the same in each 64 KiB block and never zero.
    std::map<std::string, uint64_t> synthetic;
    // Called before each read with its number (1 = first): lets a test change the file under the reader.
    std::function<void(int)> beforeRead;

    int open() const { return opens - closes; }
    static uint8_t syntheticByte(uint64_t offset) { return static_cast<uint8_t>((offset >> 16) % 255 + 1); }
};

class TestServices : public platform::ForwardingServices {
public:
    TestServices();
    ~TestServices() override;

    std::vector<uint32_t> sleeps;     // every sleep asked for, in milliseconds; none is waited
    std::function<void()> onSleep;    // called at each sleep, after it was recorded
    std::string out;                  // standard output (wide text as UTF-8)
    std::string err;                  // standard error
    int keyWaits = 0;                 // waits for a key press
    std::deque<std::string> words;    // console input; empty means end of input
    std::vector<std::string> events;  // out, err, key waits and reads, in order ("wait-for-key", "read:<word>")
    ImageSeam images;
    uint64_t now = 1700000000;  // the clock's seconds since 1970
    // Replaces opening a path when set (null: the real services open it).
    std::function<std::unique_ptr<platform::Link>(const char* path)> opener;
    // Replaces the format service when set (null: the real service formats).
    std::function<bool(const platform::FormatJob&, const platform::FormatReport&)> formatter;
    std::map<char, std::string> drives;  // drive letters mapped here; others as the system maps them

    std::unique_ptr<platform::Link> open(const char* path) override;
    void sleep(uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        if (onSleep) onSleep();
    }
    std::unique_ptr<platform::ImageFile> openImage(const char* path) override;
    void writeOut(std::string_view text) override;
    void writeOutWide(std::wstring_view text) override;
    void writeErr(std::string_view text) override;
    void waitForKey() override;
    bool readWord(char* out, size_t capacity) override;
    uint64_t secondsSinceEpoch() override { return now; }
    std::string drivePath(char letter) override;
    bool format(const platform::FormatJob& job, const platform::FormatReport& report) override;

private:
    platform::Services* previous_;
};

}  // namespace udisk::test
