// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include "support/fixtures.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;

// Lines are formatted and handed to an installed sink, which the fixture captures, and nothing is
// written when the skip flag is set or no sink is installed. System error lines add the last
// error's number and text, so each test sets that error just before tracing. Lengths are bounded:
// a line keeps 1023 characters, and wide conversion keeps 255 in one shared buffer.
class TraceTest : public CoreTest {};

TEST_F(TraceTest, FormatsAndHandsTheLineToTheSink) {
    trace(0, L"IO_in ScsiStatus %d\r\n", 2);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n"));
}

TEST_F(TraceTest, SkipDoesNothing) {
    trace(1, L"nothing\r\n");
    os.setLastError(5);
    traceSystemError(1, L"nothing");
    EXPECT_TRUE(lines().empty());
}

TEST_F(TraceTest, LongLinesAreCutAt1023Characters) {
    std::wstring text(2000, L'x');
    // Neighbouring characters differ, so the comparison proves that the first 1023 were kept, not
    // merely that 1023 were.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<wchar_t>(L'a' + i % 26);
    trace(0, L"%ls", text.c_str());
    ASSERT_EQ(TraceCapture::wide().size(), 1u);
    EXPECT_EQ(TraceCapture::wide()[0], text.substr(0, 1023));
}

TEST_F(TraceTest, ExactlyFittingLineIsKept) {
    std::wstring text(1023, L'y');
    trace(0, L"%ls", text.c_str());
    EXPECT_EQ(TraceCapture::wide()[0], text);
}

TEST_F(TraceTest, NoSinkMeansNoOutput) {
    TraceSink previous = setTraceSink(nullptr);
    trace(0, L"dropped\r\n");
    os.setLastError(5);
    traceSystemError(0, L"dropped");
    setTraceSink(previous);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(os.out.empty());
    EXPECT_TRUE(os.err.empty());
}

TEST_F(TraceTest, SystemErrorLineTakesTheErrorBeforeFormatting) {
    os.setLastError(2);
    traceSystemError(0, L"%ls %d", L"step", 7);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "step 7 failed with error 2: " + unicode::wideToUtf8(os.errorText(2)));
}

TEST_F(TraceTest, ToWideConvertsIntoTheSharedBuffer) {
    const wchar_t* first = toWide("Vendor", 7);
    EXPECT_STREQ(first, L"Vendor");
    const wchar_t* second = toWide("x", 2);
    // The second conversion overwrote the first, so `first` now reads "x" too.
    EXPECT_EQ(first, second);  // one shared buffer
    EXPECT_STREQ(second, L"x");
    std::string longText(400, 'z');
    const wchar_t* cut = toWide(longText.c_str(), static_cast<int>(longText.size() + 1));
    // 400 characters are cut to 255 and still terminated, since wcslen finds the end.
    EXPECT_EQ(std::wcslen(cut), 255u);
}

}  // namespace
}  // namespace udisk::test
