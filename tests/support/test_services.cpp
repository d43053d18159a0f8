#include "support/test_services.h"

#include <cstring>

#include "common/unicode.h"

namespace udisk::test {

TestServices::TestServices() : real_(platform::systemServices()) { previous_ = platform::setServices(this); }

TestServices::~TestServices() { platform::setServices(previous_); }

std::unique_ptr<platform::Link> TestServices::open(const char* path) { return real_.open(path); }

void TestServices::writeOut(std::string_view text) {
    out.append(text);
    events.push_back("out:" + std::string(text));
}

void TestServices::writeOutWide(std::wstring_view text) { writeOut(unicode::wideToUtf8(text)); }

void TestServices::writeErr(std::string_view text) {
    err.append(text);
    events.push_back("err:" + std::string(text));
}

void TestServices::pause() {
    ++pauses;
    events.push_back("pause");
}

bool TestServices::readWord(char* buffer, size_t capacity) {
    if (words.empty() || capacity == 0) {
        events.push_back("read:<end>");
        return false;
    }
    std::string word = words.front();
    words.pop_front();
    events.push_back("read:" + word);
    if (word.size() > capacity - 1) word.resize(capacity - 1);
    std::memcpy(buffer, word.c_str(), word.size() + 1);
    return true;
}

}  // namespace udisk::test
