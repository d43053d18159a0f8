// SPDX-License-Identifier: Apache-2.0
// UdiskResultText: a text for every code, never NULL.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>

#include "udiskapi.h"

namespace {

// The macro name is kept only for failure messages; lookups use the code alone.
struct HeaderCode {
    int code;
    const char* name;
};

// Every result-code macro of udiskapi.h.
const HeaderCode kHeaderCodes[] = {
#include "result_codes.inc"
};

std::string text(int code) {
    const char* t = UdiskResultText(code);
    // Building a std::string from a null pointer is undefined, so a null result becomes a visible
    // text that the tests can reject.
    return t ? t : "(null)";
}

TEST(ResultText, EveryHeaderCodeHasATextOfItsOwn) {
    const std::string unknown = text(-1000);
    const std::string answer = text(1);
    std::map<int, std::string> seen;
    for (const HeaderCode& h : kHeaderCodes) {
        SCOPED_TRACE(h.name);
        const std::string t = text(h.code);
        EXPECT_FALSE(t.empty());
        EXPECT_NE(t, unknown);
        EXPECT_NE(t, answer);
        // Macros with the same value collapse into one entry here, so a shared code is not
        // reported as two codes with one text.
        seen.emplace(h.code, t);
    }
    // Codes that differ have texts that differ.
    std::map<std::string, int> byText;
    for (const auto& [code, t] : seen) {
        // The map is turned round, from text to code. If the text is already there, emplace
        // inserts nothing and the iterator gives the earlier code for the message.
        auto [it, fresh] = byText.emplace(t, code);
        EXPECT_TRUE(fresh) << "codes " << it->second << " and " << code << " share \"" << t << "\"";
    }
    EXPECT_EQ(text(UDISK_OK), "success");
}

TEST(ResultText, ASharedCodeNamesBothMeanings) {
    // One number serves two kinds of failure, so its text has to mention both.
    const std::string t = text(-6);
    EXPECT_NE(t.find("decryption failed"), std::string::npos) << t;
    EXPECT_NE(t.find("image file"), std::string::npos) << t;
}

TEST(ResultText, AnswersAndUnknownCodesHaveTextsToo) {
    // Positive results are answers such as a sector count, so all the samples up to INT_MAX share
    // one text.
    for (int code : {1, 2, 255, 7864320, INT_MAX}) EXPECT_EQ(text(code), "an answer of the device") << code;
    for (int code : {-12, -100, INT_MIN}) EXPECT_EQ(text(code), "unknown result") << code;
}

}  // namespace
