// SPDX-License-Identifier: Apache-2.0
// Collects the trace lines of one test.
#pragma once

#include <string>
#include <vector>

#include "common/unicode.h"
#include "transport/trace.h"

namespace udisk::test {

class TraceCapture {
public:
    TraceCapture() {
        clear();
        previous_ = setTraceSink(&TraceCapture::sink);
    }
    ~TraceCapture() { setTraceSink(previous_); }

    // The lines as UTF-8, exactly as traced (line ends included).
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static std::vector<std::wstring>& wide() {
        static std::vector<std::wstring> captured;
        return captured;
    }
    void clear() {
        lines().clear();
        wide().clear();
    }

private:
    static void UDISK_CALL sink(const wchar_t* line) {
        lines().push_back(unicode::wideToUtf8(line));
        wide().push_back(line);
    }
    TraceSink previous_;
};

}  // namespace udisk::test
