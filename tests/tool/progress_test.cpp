// The udisk tool's progress bar: what a line shows, how often it is drawn,
// and the callback's counts read as unsigned.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "progress.h"

namespace udisk::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Drawn {
    std::vector<std::string> out;
    double now = 0;
    ProgressBar bar{[this](const std::string& text) { out.push_back(text); }, [this] { return now; }};
};

TEST(ProgressLine, ShowsPercentageBytesRateAndTimeLeft) {
    struct Case {
        uint64_t written, total;
        double seconds;
        const char* line;
    } cases[] = {
        {0, 100, 0, "  0% [........................] 0 B of 100 B  --  --:-- left"},
        {50 << 20, 100 << 20, 2, " 50% [############............] 50.0 MiB of 100.0 MiB  25.0 MiB/s  0:02 left"},
        {1 << 20, 3601ull << 20, 1, "  0% [........................] 1.00 MiB of 3.52 GiB  1.00 MiB/s  1:00:00 left"},
        {4095ull << 20, 4095ull << 20, 50, "100% [########################] 4.00 GiB of 4.00 GiB  81.9 MiB/s  0:00 left"},
    };
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.written, c.total, c.seconds), c.line);
}

TEST(ProgressBar, RedrawsAtMostTenTimesASecondAndAlwaysAtTheEnd) {
    std::vector<double> draws;
    double now = 0;
    ProgressBar bar([&](const std::string&) { draws.push_back(now); }, [&] { return now; });
    for (int ms = 0; ms < 1000; ++ms) {  // a report every millisecond for a second
        now = ms / 1000.0;
        bar.report(ms, 1000);
    }
    ASSERT_EQ(draws.size(), 10u);
    for (size_t i = 1; i < draws.size(); ++i) {
        const double gap = draws[i] - draws[i - 1];
        EXPECT_TRUE(gap > 0.0995 && gap < 0.1015) << "gap " << gap << " before draw " << i;
    }
    now = 0.9995;
    bar.report(1000, 1000);  // the last report, soon after the previous draw
    EXPECT_EQ(draws.size(), 11u);
}

TEST(ProgressBar, TheLastDrawShowsAllAndFinishEndsTheLine) {
    Drawn d;
    d.bar.report(0, 1000);
    d.bar.report(1000, 1000);
    d.bar.finish();
    EXPECT_THAT(d.out, ElementsAre(HasSubstr("\r  0% "), HasSubstr("\r100% "), "\n"));
}

TEST(ProgressBar, CountsAbove2GibArriveNegativeAndAreReadUnsigned) {
    Drawn d;
    d.now = 10;
    d.bar.report(static_cast<int>(3221225472u), static_cast<int>(4294901760u));
    ASSERT_EQ(d.out.size(), 1u);
    EXPECT_THAT(d.out[0], HasSubstr(" 75% "));
    EXPECT_THAT(d.out[0], HasSubstr("3.00 GiB of 4.00 GiB"));
}

TEST(ProgressBar, AShorterLineBlanksTheRestOfTheLongerOne) {
    Drawn d;
    d.now = 1;
    d.bar.report(1 << 20, 3601 << 20);  // an hour left
    d.now = 2;
    d.bar.report(3601 << 20, 3601 << 20);
    const std::string longer = progressLine(1 << 20, 3601ull << 20, 1);
    const std::string shorter = progressLine(3601ull << 20, 3601ull << 20, 2);
    ASSERT_LT(shorter.size(), longer.size());
    EXPECT_THAT(d.out, ElementsAre("\r" + longer, "\r" + shorter + std::string(longer.size() - shorter.size(), ' ')));
    Drawn none;
    none.bar.finish();
    EXPECT_TRUE(none.out.empty());  // nothing drawn, no line ended
}

}  // namespace
}  // namespace udisk::cli
