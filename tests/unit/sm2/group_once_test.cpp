// SPDX-License-Identifier: Apache-2.0
// The SM2 curve group in a process of its own (the exports and the whole
// core linked in, as in the library): nothing builds it while the program
// loads, and threads that race for it at first use share one group, built once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sm2/sm2fun.h"

namespace {

using udisk::sm2::group;
using udisk::sm2::groupBuilds;

int g_buildsAtStart = -1;  // read first thing in main, after every load-time initialiser

TEST(Sm2Group, IsNotBuiltWhileTheProgramLoads) { EXPECT_EQ(g_buildsAtStart, 0); }

TEST(Sm2Group, ThreadsRacingForItGetOneGroupBuiltOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<const EC_GROUP*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // All start together, so that they meet in the first build.
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            seen[i] = group();
        });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
    EXPECT_EQ(groupBuilds(), 1);
    // The group in use is the SM2 curve.
    EC_GROUP* named = EC_GROUP_new_by_curve_name(NID_sm2);
    EXPECT_EQ(EC_GROUP_cmp(seen[0], named, nullptr), 0);
    EC_GROUP_free(named);
}

}  // namespace

int main(int argc, char** argv) {
    g_buildsAtStart = groupBuilds();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
