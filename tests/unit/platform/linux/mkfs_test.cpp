// SPDX-License-Identifier: Apache-2.0
// The file-system makers' argument vectors and how a run ends.
#include <gmock/gmock.h>

#include <unistd.h>

#include "platform/linux/mkfs.h"

namespace udisk::test {
namespace {

using platform::linux_mkfs::Job;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

Job job(const std::string& fileSystem, const std::string& label, uint64_t sectors, bool file = false) {
    Job j;
    j.fileSystem = fileSystem;
    j.label = label;
    j.target = "/dev/sdz1";
    j.regularFile = file;
    j.sectors = sectors;
    j.startSector = 128;
    j.heads = 255;
    j.sectorsPerTrack = 63;
    return j;
}

TEST(Mkfs, EachFileSystemGetsItsCommandWithTheLabelAsOneArgument) {
    struct Case {
        Job job;
        std::vector<std::string> argv;
    } cases[] = {
        {job("fat", "DATA", 131072), {"mkfs.fat", "-h", "128", "-n", "DATA", "/dev/sdz1"}},
        // From 512 MiB on mkfs.fat would choose FAT32: "fat" stays FAT16.
        {job("fat", "DATA", 1048576), {"mkfs.fat", "-F", "16", "-h", "128", "-n", "DATA", "/dev/sdz1"}},
        {job("fat", "DATA", 1048575), {"mkfs.fat", "-h", "128", "-n", "DATA", "/dev/sdz1"}},
        {job("fat32", "A B;rm -rf $HOME", 131072),
         {"mkfs.fat", "-F", "32", "-h", "128", "-n", "A B;rm -rf $HOME", "/dev/sdz1"}},
        {job("fat32", "", 131072), {"mkfs.fat", "-F", "32", "-h", "128", "/dev/sdz1"}},
        {job("ntfs", "-n x", 131072),
         {"mkfs.ntfs", "--quick", "-p", "128", "-H", "255", "-S", "63", "-L", "-n x", "/dev/sdz1"}},
        {job("ntfs", "Data", 131072, true),
         {"mkfs.ntfs", "--quick", "--force", "-p", "128", "-H", "255", "-S", "63", "-L", "Data", "/dev/sdz1"}},
        {job("exfat", "Data", 131072), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job.fileSystem + " " + c.job.label);
        EXPECT_THAT(platform::linux_mkfs::command(c.job), ElementsAreArray(c.argv));
    }
}

TEST(Mkfs, ExitStatusZeroIsSuccessAndStandardErrorExplainsAFailure) {
    std::string diagnostics;
    EXPECT_TRUE(platform::linux_mkfs::run({"true"}, diagnostics));
    EXPECT_FALSE(platform::linux_mkfs::run({"false"}, diagnostics));
    EXPECT_THAT(diagnostics, HasSubstr("exited with status 1"));
    // The arguments reach the program as they are, without a shell.
    EXPECT_FALSE(platform::linux_mkfs::run({"ls", "/no such file; true"}, diagnostics));
    EXPECT_THAT(diagnostics, HasSubstr("/no such file; true"));
    EXPECT_FALSE(platform::linux_mkfs::run({"no-such-mkfs"}, diagnostics));
    EXPECT_THAT(diagnostics, HasSubstr("not found"));
}

// The maker's process group, as the program itself reads it from /proc (field
// 5 of its stat line) and reports it on standard error: the caller's, or one
// of its own, out of reach of an interrupt typed at the caller's terminal.
TEST(Mkfs, AnOwnProcessGroupKeepsTheMakerFromTheTerminalsInterrupt) {
    const std::vector<std::string> reportGroup = {"sh", "-c",
                                                  "read -r a b c d group rest < /proc/$$/stat; "
                                                  "echo $group $$ >&2; exit 1"};
    std::string diagnostics;
    ASSERT_FALSE(platform::linux_mkfs::run(reportGroup, diagnostics));
    long group = 0, pid = 0;
    ASSERT_EQ(std::sscanf(diagnostics.c_str(), "%ld %ld", &group, &pid), 2) << diagnostics;
    EXPECT_EQ(group, static_cast<long>(::getpgrp()));
    ASSERT_FALSE(platform::linux_mkfs::run(reportGroup, diagnostics, true));
    ASSERT_EQ(std::sscanf(diagnostics.c_str(), "%ld %ld", &group, &pid), 2) << diagnostics;
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

}  // namespace
}  // namespace udisk::test
