// SPDX-License-Identifier: Apache-2.0
#include "support/test_services.h"

#include <algorithm>
#include <cstring>

#include "common/unicode.h"

namespace udisk::test {

// Stands in for the platform services while the object lives: the constructor installs it and
// keeps the services it replaced, and the destructor puts those back, so nested instances must end
// in reverse order. Calls without a test hook or mapping go on to next(). Images are handed out
// inside a wrapper that counts into the shared images member, so they must be destroyed before
// this object. Console traffic lands both in its own string and in events, which keeps the order
// across output, errors, key waits and reads.
TestServices::TestServices() { previous_ = platform::setServices(this); }

TestServices::~TestServices() { platform::setServices(previous_); }

std::unique_ptr<platform::Link> TestServices::open(const char* path) {
    return opener ? opener(path) : next().open(path);
}

std::string TestServices::drivePath(char letter) {
    auto it = drives.find(letter);
    return it != drives.end() ? it->second : next().drivePath(letter);
}

bool TestServices::format(const platform::FormatJob& job, const platform::FormatReport& report) {
    return formatter ? formatter(job, report) : next().format(job, report);
}

namespace {

// Wraps the real file (or a synthetic one) and reports every step to the seam.
class RecordedImage : public platform::ImageFile {
public:
    // A null real file means a synthetic one of the given size; with a real file that size is not
    // used.
    RecordedImage(ImageSeam& seam, platform::Services& os, std::unique_ptr<platform::ImageFile> real, uint64_t size)
        : seam_(seam), os_(os), real_(std::move(real)), size_(size) {}
    ~RecordedImage() override { ++seam_.closes; }

    bool size(uint64_t& bytes) override {
        if (seam_.refuseSize != 0) {
            os_.setLastError(seam_.refuseSize);
            return false;
        }
        if (real_) return real_->size(bytes);
        bytes = size_;
        return true;
    }

    const wchar_t* irregular() override { return real_ ? real_->irregular() : nullptr; }

    bool read(uint8_t* out, uint32_t capacity, uint32_t& got) override {
        // Counted and logged before the refusal check, so a refused read still appears in reads
        // and readSizes. The hook runs before that check too and can still refuse this very read.
        const int number = ++seam_.reads;
        seam_.readSizes.push_back(capacity);
        if (seam_.beforeRead) seam_.beforeRead(number);
        if (number == seam_.refuseRead) {
            os_.setLastError(5);
            return false;
        }
        if (real_) return real_->read(out, capacity, got);
        // At the end of the file this gives 0 bytes and still succeeds. The position never passes
        // the size, so the subtraction cannot wrap.
        got = static_cast<uint32_t>(std::min<uint64_t>(capacity, size_ - position_));
        for (uint32_t done = 0; done < got;) {
            const uint64_t at = position_ + done;
            // A run stops at the 64 KiB boundary, where the byte value changes: 1000 bytes from
            // offset 65000 are filled as 536, then 464.
            const uint32_t run = static_cast<uint32_t>(std::min<uint64_t>(got - done, 65536 - at % 65536));
            std::memset(out + done, ImageSeam::syntheticByte(at), run);
            done += run;
        }
        position_ += got;
        return true;
    }

private:
    ImageSeam& seam_;
    platform::Services& os_;
    std::unique_ptr<platform::ImageFile> real_;
    uint64_t size_;
    uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<platform::ImageFile> TestServices::openImage(const char* path) {
    if (images.refuseOpen != 0) {
        setLastError(images.refuseOpen);
        return nullptr;
    }
    std::unique_ptr<platform::ImageFile> real;
    uint64_t size = 0;
    // A null path must skip the lookup, since a std::string cannot be built from it.
    if (auto it = path ? images.synthetic.find(path) : images.synthetic.end(); it != images.synthetic.end()) {
        size = it->second;
    } else if (!(real = next().openImage(path))) {
        return nullptr;
    }
    ++images.opens;
    return std::make_unique<RecordedImage>(images, next(), std::move(real), size);
}

void TestServices::writeOut(std::string_view text) {
    out.append(text);
    events.push_back("out:" + std::string(text));
}

void TestServices::writeOutWide(std::wstring_view text) { writeOut(unicode::wideToUtf8(text)); }

void TestServices::writeErr(std::string_view text) {
    err.append(text);
    events.push_back("err:" + std::string(text));
}

void TestServices::waitForKey() {
    ++keyWaits;
    events.push_back("wait-for-key");
}

bool TestServices::readWord(char* buffer, size_t capacity) {
    // With no room even for the terminator the word stays queued.
    if (words.empty() || capacity == 0) {
        events.push_back("read:<end>");
        return false;
    }
    std::string word = words.front();
    words.pop_front();
    events.push_back("read:" + word);
    // One byte is kept for the terminator: "hello" with capacity 4 arrives as "hel". The rest is
    // lost, though the event above holds the whole word.
    if (word.size() > capacity - 1) word.resize(capacity - 1);
    std::memcpy(buffer, word.c_str(), word.size() + 1);
    return true;
}

}  // namespace udisk::test
