// SPDX-License-Identifier: Apache-2.0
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
        {4095ull << 20, 4095ull << 20, 50,
         "100% [########################] 4.00 GiB of 4.00 GiB  81.9 MiB/s  0:00 left"},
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

TEST(ProgressBar, CountsAbove2GibAreShownWhole) {
    struct Case {
        uint64_t written, total;
        const char* percent;
        const char* bytes;
    } cases[] = {
        {3221225472u, 4294901760u, " 75% ", "3.00 GiB of 4.00 GiB"},
        {0xFFFFFFFFull, 0xFFFFFFFFull, "100% ", "4.00 GiB of 4.00 GiB"},
        {0x100000000ull, 0x200000000ull, " 50% ", "4.00 GiB of 8.00 GiB"},  // past 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Drawn d;
        d.now = 10;
        d.bar.report(c.written, c.total);
        ASSERT_EQ(d.out.size(), 1u);
        EXPECT_THAT(d.out[0], HasSubstr(c.percent));
        EXPECT_THAT(d.out[0], HasSubstr(c.bytes));
    }
}

TEST(ProgressBar, AShorterLineBlanksTheRestOfTheLongerOne) {
    Drawn d;
    d.now = 1;
    d.bar.report(1 << 20, 3601ull << 20);  // an hour left
    d.now = 2;
    d.bar.report(3601ull << 20, 3601ull << 20);
    const std::string longer = progressLine(1 << 20, 3601ull << 20, 1);
    const std::string shorter = progressLine(3601ull << 20, 3601ull << 20, 2);
    ASSERT_LT(shorter.size(), longer.size());
    EXPECT_THAT(d.out, ElementsAre("\r" + longer, "\r" + shorter + std::string(longer.size() - shorter.size(), ' ')));
    Drawn none;
    none.bar.finish();
    EXPECT_TRUE(none.out.empty());  // nothing drawn, no line ended
}

// The volume flow's bar: its share follows the known phases and the clock
// inside each, and a phase that runs late stays short of its end.
const std::vector<Phase> kPlan = {{"switching", 1.0}, {"writing the boot record and layout", 6.0}, {"formatting", 3.0}};

TEST(PhaseLine, ShowsTheShareThePhaseAndTheTimeLeft) {
    EXPECT_EQ(phaseLine(kPlan, 0, 0.0, 80), "  0% [....................] switching (1 of 3), 10 s left");
    EXPECT_EQ(phaseLine(kPlan, 1, 3.0, 100),
              " 40% [########............] writing the boot record and layout (2 of 3), 6 s left");
    // Late: 95 % of the phase at most, the time left never below zero.
    EXPECT_EQ(phaseLine(kPlan, 2, 30.0, 80), " 98% [###################.] formatting (3 of 3), 0 s left");
    EXPECT_EQ(phaseLine(kPlan, 3, 0.0, 80), "100% [####################]");
    // A narrow terminal shortens the phase's name, never the rest.
    const std::string narrow = phaseLine(kPlan, 1, 0.0, 60);
    EXPECT_EQ(narrow.size(), 59u);
    EXPECT_THAT(narrow, HasSubstr("] writing t... (2 of 3), 9 s left"));
    EXPECT_EQ(phaseLine(kPlan, 1, 0.0, 40), " 10% [##..................] (2 of 3), 9 s left");
}

TEST(PhaseBar, PhasesShowAboveTheBarInThePlansOrder) {
    std::vector<std::string> out;
    double now = 0;
    PhaseBar bar([&](const std::string& text) { out.push_back(text); }, [&] { return now; }, kPlan, 80);
    bar.tick();  // nothing before the first phase
    EXPECT_TRUE(out.empty());
    bar.begin("switching");
    now = 0.5;
    bar.tick();
    bar.begin("stopping on request");  // not in the plan: shown, the bar stays
    now = 1.0;
    bar.begin("formatting");  // later in the plan: the phases before it are over
    bar.finish();
    ASSERT_EQ(out.size(), 8u);
    EXPECT_THAT(out[0], HasSubstr("udisk: switching\n"));
    EXPECT_THAT(out[1], HasSubstr("  0% ["));
    EXPECT_THAT(out[2], HasSubstr("  5% ["));
    EXPECT_THAT(out[3], HasSubstr("udisk: stopping on request\n"));
    EXPECT_THAT(out[4], HasSubstr("switching (1 of 3)"));
    EXPECT_THAT(out[6], HasSubstr(" 70% [##############......] formatting (3 of 3)"));
    EXPECT_EQ(out[7].front(), '\r');
    EXPECT_EQ(out[7].find_first_not_of(" \r"), std::string::npos);  // the bar's line blanked
}

}  // namespace
}  // namespace udisk::cli
