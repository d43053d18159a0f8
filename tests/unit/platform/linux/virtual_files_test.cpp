// SPDX-License-Identifier: Apache-2.0
// The virtual device's files on Linux: private modes, warnings about what
// others may read, states that cannot be used, the temporary files of a
// save, a save that fails, a writer killed in the middle, a reader beside
// the writers.
#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "access/access.h"
#include "emulator/firmware.h"
#include "hidden/counters.h"
#include "hidden/hidden_io.h"
#include "partition/iso_write.h"
#include "support/fixtures.h"
#include "unit/emulator/worker_process.h"

namespace udisk::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Drops the capabilities that let root read and write past file modes (for
// this thread, which runs the library), so that modes count as for any user.
class AsOrdinaryUser {
public:
    AsOrdinaryUser() {
        if (::geteuid() != 0) {
            active_ = true;
            return;
        }
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
        dropped_ = active_;
    }
    ~AsOrdinaryUser() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
    bool dropped_ = false;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// Opens the read-write hidden area with the factory password.
void openHiddenArea(DeviceHandle h) {
    ASSERT_EQ(access::presentPassword(access::Role::HideRW, h, reinterpret_cast<const unsigned char*>("hiderw12"), 8),
              0);
}

// One sector written into the hidden partition (its image and its spare records made).
void writeHiddenSector(DeviceHandle h) {
    openHiddenArea(h);
    unsigned char sector[512] = {7};
    ASSERT_EQ(hidden::hiddenPartWr(h, 0, sector, sizeof sector), 0);
}

class VirtualFilesTest : public CoreTest {
protected:
    void TearDown() override {
        if (handle != UDISK_INVALID_HANDLE) transport::closeDevice(handle);
    }
    DeviceHandle open(const std::string& directory) { return transport::openDevice(("virtual:" + directory).c_str()); }
    std::string state() const { return dir.file("device.json"); }

    TempDir dir;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
};

TEST_F(VirtualFilesTest, ANewDeviceIsPrivateToItsOwner) {
    const std::string device = dir.file("new/device");
    const mode_t umask = ::umask(0);  // the modes are the device's own, not the umask's
    handle = open(device);
    ::umask(umask);
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    writeHiddenSector(handle);
    EXPECT_EQ(modeOf(device), 0700u);
    for (const char* name : {"device.json", "device.lock", "device.journal", "hidden.img", "hidden.oob"}) {
        EXPECT_EQ(modeOf(device + "/" + name), 0600u) << name;
    }
    EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(VirtualFilesTest, WhatOthersMayReadIsWarnedOnTheTrace) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    transport::closeDevice(handle);
    struct Case {
        mode_t directory, stateFile;
        std::vector<std::string> warnings;
    };
    const std::string directoryLine = "virtual device " + dir.path() + " is readable by other users (chmod 700 " +
                                      dir.path() + " makes it private)\r\n";
    const std::string fileLine = "virtual device file " + state() + " is readable by other users (chmod 600 " +
                                 state() + " makes it private)\r\n";
    const Case cases[] = {
        {0700, 0600, {}},         {0755, 0600, {directoryLine}},           {0711, 0600, {directoryLine}},
        {0700, 0640, {fileLine}}, {0750, 0604, {directoryLine, fileLine}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.directory << " " << c.stateFile);
        ::chmod(dir.path().c_str(), c.directory);
        ::chmod(state().c_str(), c.stateFile);
        traces.clear();
        handle = open(dir.path());
        EXPECT_NE(handle, UDISK_INVALID_HANDLE);  // a warning, not a refusal
        EXPECT_THAT(lines(), testing::UnorderedElementsAreArray(c.warnings));
        transport::closeDevice(handle);
    }
    handle = UDISK_INVALID_HANDLE;
}

// A file's path in a message is the directory as the caller spelled it and
// the file's name, joined as paths are: one separator between them.
TEST_F(VirtualFilesTest, MessagesNameFilesBelowTheDirectoryAsSpelled) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    transport::closeDevice(handle);
    handle = UDISK_INVALID_HANDLE;
    ::chmod(state().c_str(), 0640);
    for (const std::string& spelled : {dir.path(), dir.path() + "/", dir.path() + "//", dir.path() + "/."}) {
        SCOPED_TRACE(spelled);
        const std::string file = (fs::path(spelled) / "device.json").string();
        traces.clear();
        const DeviceHandle h = open(spelled);
        EXPECT_NE(h, UDISK_INVALID_HANDLE);
        EXPECT_THAT(lines(), ElementsAre("virtual device file " + file + " is readable by other users (chmod 600 " +
                                         file + " makes it private)\r\n"));
        transport::closeDevice(h);
    }
}

// The names of a directory's entries.
std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// As ssh's strict modes: a directory or file that other users may write to,
// or that belongs to another user (root aside), is refused with the fix and
// left as it was. Once, a directory seeded by another user took the device.
TEST_F(VirtualFilesTest, WhatOthersMayWriteOrOwnIsRefused) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    writeHiddenSector(handle);
    transport::closeDevice(handle);
    handle = UDISK_INVALID_HANDLE;
    const std::string image = dir.file("hidden.img");
    struct Case {
        const char* what;
        std::string object;
        mode_t mode;  // of `object`; 0: unchanged
        uid_t owner;  // of `object`; 0: unchanged
        std::string line;
    };
    const std::string d = dir.path();
    const Case cases[] = {
        {"directory writable by its group", d, 0770, 0,
         d + " is writable by other users: refused (chmod 700 " + d + " makes it private)"},
        {"directory writable by all", d, 01777, 0,
         d + " is writable by other users: refused (chmod 700 " + d + " makes it private)"},
        {"state file writable by others", state(), 0602, 0,
         state() + " is writable by other users: refused (chmod 600 " + state() + " makes it private)"},
        {"image writable by its group", image, 0660, 0,
         image + " is writable by other users: refused (chmod 600 " + image + " makes it private)"},
        {"directory of another user", d, 0700, 65534,
         d + " belongs to another user (uid 65534), not to you (uid " + std::to_string(::geteuid()) +
             "): refused; use a directory of your own"},
        {"state file of another user", state(), 0600, 65534,
         state() + " belongs to another user (uid 65534), not to you (uid " + std::to_string(::geteuid()) +
             "): refused; use a directory of your own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a file away
        const std::string before = readFile(state());
        const auto names = listing(d);
        struct stat original {};
        ASSERT_EQ(::stat(c.object.c_str(), &original), 0);
        if (c.mode != 0) {
            ASSERT_EQ(::chmod(c.object.c_str(), c.mode), 0);
        }
        if (c.owner != 0) {
            ASSERT_EQ(::chown(c.object.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        traces.clear();
        EXPECT_EQ(open(d), UDISK_INVALID_HANDLE);
        EXPECT_EQ(os.lastError(), uint32_t{EPERM});
        EXPECT_THAT(lines(), ElementsAre("virtual device " + d + ": " + c.line + "\r\n"));
        EXPECT_EQ(readFile(state()), before);
        EXPECT_EQ(listing(d), names);
        ::chown(c.object.c_str(), original.st_uid, static_cast<gid_t>(-1));
        ::chmod(c.object.c_str(), original.st_mode & 07777);
    }
    handle = open(d);  // put right, the device opens again
    EXPECT_NE(handle, UDISK_INVALID_HANDLE);
}

// The directory's own verdict comes first, as on Windows: one that others
// may write to is refused as such, whatever it holds (it once said only
// that it held other files, and the fix that mattered went unsaid).
TEST_F(VirtualFilesTest, ADirectoryOthersMayWriteIsRefusedAsSuchWhateverItHolds) {
    const std::string d = dir.path();
    writeFile(dir.file("notes.txt"), "kept");
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    traces.clear();
    EXPECT_EQ(open(d), UDISK_INVALID_HANDLE);
    EXPECT_EQ(os.lastError(), uint32_t{EPERM});
    EXPECT_THAT(lines(),
                ElementsAre("virtual device " + d + ": " + d + " is writable by other users: refused (chmod 700 " + d +
                            " makes it private)\r\n"));
    EXPECT_THAT(listing(d), ElementsAre("notes.txt"));
    ::chmod(d.c_str(), 0700);
}

// Every file of the device directory was opened through links: a planted
// link made a hidden write (or the transcript) overwrite its target.
TEST_F(VirtualFilesTest, PlantedLinksAmongTheDevicesFilesAreNeverFollowed) {
    writeFile(state(), R"({"settings": {"pauseScale": 0, "transcript": true}})");
    TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    const std::string untouched = "the target of a planted link";
    struct Case {
        const char* file;
        std::function<void(DeviceHandle)> use;
    };
    std::vector<uint8_t> chunk(65536, 0x5A);
    // A sector written to a hidden partition once the hidden area is open.
    const auto hiddenWrite = [&](int (*write)(DeviceHandle, uint32_t, unsigned char*, uint32_t)) {
        return [&, write](DeviceHandle h) {
            openHiddenArea(h);
            EXPECT_EQ(write(h, 0, chunk.data(), 512), UDISK_E_TRANSFER);
        };
    };
    const Case cases[] = {
        {"hidden.img", hiddenWrite(hidden::hiddenPartWr)},
        {"hidden.oob", hiddenWrite(hidden::hiddenPartWr)},
        {"limited.img", hiddenWrite(hidden::limitedHiddenPartWr)},
        {"cdrom.img",
         [&](DeviceHandle h) {
             EXPECT_EQ(partition::isoBurn(h, protocol::Sub::WriteISOChunk, 0, chunk.data()), UDISK_E_TRANSFER);
         }},
        {"restore.img",
         [&](DeviceHandle h) {
             EXPECT_EQ(partition::isoBurn(h, protocol::Sub::WriteRestoreISOChunk, 0, chunk.data()), UDISK_E_TRANSFER);
         }},
        {"volume.img", [&](DeviceHandle h) { EXPECT_FALSE(transport::lookup(h)->write(chunk.data(), 512)); }},
        {"transcript.jsonl", [&](DeviceHandle h) { EXPECT_EQ(hidden::setInitialAdd(h, 0, 1), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(target, untouched);
        fs::remove(dir.file(c.file));
        fs::create_symlink(target, dir.file(c.file));
        handle = open(dir.path());
        ASSERT_NE(handle, UDISK_INVALID_HANDLE);
        traces.clear();
        c.use(handle);
        transport::closeDevice(handle);
        handle = UDISK_INVALID_HANDLE;
        EXPECT_EQ(readFile(target), untouched);
        // A refused request names the file (the volume and the transcript are no requests' answers).
        const std::string name(c.file);
        if (name != "volume.img" && name != "transcript.jsonl") {
            EXPECT_THAT(lines(), Contains(HasSubstr(dir.file(c.file) + ": a symbolic link, which the device's files "
                                                                       "never are")));
        }
        EXPECT_TRUE(fs::is_symlink(dir.file(c.file)));
        fs::remove(dir.file(c.file));
    }
    // Nor is anything but a regular file taken for one: a FIFO waits for no one.
    fs::remove(dir.file("hidden.img"));
    ASSERT_EQ(::mkfifo(dir.file("hidden.img").c_str(), 0600), 0);
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    openHiddenArea(handle);
    EXPECT_EQ(hidden::hiddenPartRd(handle, 0, chunk.data(), 512), UDISK_E_TRANSFER);
    transport::closeDevice(handle);
    handle = UDISK_INVALID_HANDLE;
    // A state file that is a link is not read through it.
    writeFile(target, R"({"settings": {"pauseScale": 0}})");
    fs::remove(state());
    fs::create_symlink(target, state());
    traces.clear();
    EXPECT_EQ(open(dir.path()), UDISK_INVALID_HANDLE);
    EXPECT_THAT(lines(), ElementsAre("virtual device " + dir.path() + ": cannot read " + state() +
                                     ": a symbolic link, which the device's files never are\r\n"));
    EXPECT_EQ(readFile(target), R"({"settings": {"pauseScale": 0}})");
}

// A state that cannot be used fails the open, says why, and stays as it was:
// never replaced by a new device, never rewritten.
TEST_F(VirtualFilesTest, AStateThatCannotBeUsedFailsTheOpenAndIsLeftAlone) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"{ not json", "device.json is not valid JSON: parse error at line 1"},
        {"", "device.json is not valid JSON"},
        {"[1, 2]", "device.json is invalid: the state must be a JSON object"},
        {R"({"format": 2})", "device.json is invalid: format must be 1"},
        {R"({"format": 1e96})", "device.json is invalid: format must be 1"},
        {R"({"settings": null})", "device.json is invalid: settings must be an object"},
        {R"({"settings": {"pauseScale": "x"}})", "device.json is invalid: settings.pauseScale must be a number"},
        {R"({"settings": {"transcript": 1}})", "device.json is invalid: settings.transcript must be true or false"},
        {R"({"faults": {"sub": 1}})", "device.json is invalid: faults must be a list"},
        {R"({"faults": [{"sub": 1}, 7]})", "device.json is invalid: faults[1] must be an object"},
        {R"({"faults": [{"sub": 12, "status": 1e96}]})", "faults[0].status must be a whole number"},
        {R"({"faults": [{"request": 1, "count": 1e96}]})", "faults[0].count must be a whole number"},
        {R"({"faults": [{"disk": 3}]})", "faults[0].disk must be a string or true"},
        {R"({"sm2": 1})", "device.json is invalid: sm2 must be an object"},
        {R"({"sm2": {"verdict": "yes"}})", "sm2.verdict must be a whole number"},
        {R"({"counters": {"add": [1, "x"]}})", "counters.add[1] must be a whole number"},
        {R"({"partition": {"hiddenSplit": 1.5}})", "partition.hiddenSplit must be a whole number"},
        {R"({"access": {"passwords": {"hideRW": {"attemptsLeft": true}}}})",
         "access.passwords.hideRW.attemptsLeft must be a whole number"},
        {R"({"session": {"hiddenAccess": null}})", "session.hiddenAccess must be a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(state(), c.text);
        traces.clear();
        EXPECT_EQ(open(dir.path()), UDISK_INVALID_HANDLE);
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_THAT(lines()[0], HasSubstr("virtual device " + dir.path() + ": " + dir.path()));
        EXPECT_THAT(lines()[0], HasSubstr(c.reason));
        EXPECT_EQ(readFile(state()), c.text);
    }
}

TEST_F(VirtualFilesTest, AStateThatCannotBeReadFailsTheOpenAndIsLeftAlone) {
    AsOrdinaryUser user;
    if (!user.active()) GTEST_SKIP() << "cannot give up the right to read past file modes";
    writeFile(state(), R"({"settings": {"pauseScale": 0}})", 0000);
    EXPECT_EQ(open(dir.path()), UDISK_INVALID_HANDLE);
    EXPECT_EQ(os.lastError(), uint32_t{EACCES});
    EXPECT_THAT(lines(),
                ElementsAre("virtual device " + dir.path() + ": cannot read " + state() + ": Permission denied\r\n"));
    EXPECT_EQ(modeOf(state()), 0u);
    ::chmod(state().c_str(), 0600);
    EXPECT_EQ(readFile(state()), R"({"settings": {"pauseScale": 0}})");

    fs::remove(state());
    fs::create_directory(state());  // not a file at all
    traces.clear();
    EXPECT_EQ(open(dir.path()), UDISK_INVALID_HANDLE);
    EXPECT_THAT(lines(), ElementsAre(HasSubstr("cannot read " + state() + ": Is a directory")));
    EXPECT_TRUE(fs::is_directory(state()));
}

TEST_F(VirtualFilesTest, StaleTemporaryFilesAreRemovedOnOpen) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    transport::closeDevice(handle);
    writeFile(dir.file("device.json.tmp"), "{\"format\": 1, \"half");
    writeFile(dir.file("device.json.tmp.4242.abc.7"), "{");
    writeFile(dir.file("notes.txt"), "kept");
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, UnorderedElementsAre("device.json", "device.lock", "device.journal", "notes.txt"));
}

// A directory whose listing takes many reads of the system is seen whole:
// every stale temporary removed, every file judged, other files kept.
TEST_F(VirtualFilesTest, ALongListingIsSeenWhole) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    transport::closeDevice(handle);
    const std::string padding(60, 'f');
    for (int n = 0; n < 400; ++n) writeFile(dir.file("device.json.tmp." + std::to_string(n) + "." + padding), "{");
    for (int n = 0; n < 3; ++n)
        writeFile(dir.file("notes-" + std::to_string(n) + ".txt"), "kept", n == 1 ? 0644 : 0600);
    fs::create_directory(dir.file("device.json.tmp.dir"));  // not a file: left alone
    const std::string notes = dir.file("notes-1.txt");
    traces.clear();
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    EXPECT_THAT(lines(), ElementsAre("virtual device file " + notes + " is readable by other users (chmod 600 " +
                                     notes + " makes it private)\r\n"));
    EXPECT_THAT(listing(dir.path()), ElementsAre("device.journal", "device.json", "device.json.tmp.dir", "device.lock",
                                                 "notes-0.txt", "notes-1.txt", "notes-2.txt"));
}

// A link planted where a save once put its temporary file leads nowhere:
// saves never open an existing name, and the next open removes the link.
TEST_F(VirtualFilesTest, APlantedTemporaryLinkIsNeverFollowed) {
    TempDir elsewhere;
    const std::string target = elsewhere.file("target"), missing = elsewhere.file("missing");
    writeFile(target, "untouched");
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    fs::create_symlink(target, dir.file("device.json.tmp"));
    fs::create_symlink(missing, dir.file("device.json.tmp.1.0.0"));
    for (unsigned value = 1; value <= 3; ++value) ASSERT_EQ(hidden::setInitialAdd(handle, 0, value), 0);
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(emulator::Json::parse(readFile(state()))["counters"]["add"][0], 3);
    transport::closeDevice(handle);
    handle = open(dir.path());
    EXPECT_FALSE(fs::is_symlink(dir.file("device.json.tmp")));
    EXPECT_FALSE(fs::is_symlink(dir.file("device.json.tmp.1.0.0")));
    EXPECT_EQ(readFile(target), "untouched");
}

// A directory made read-only after the open once let changes answer 0 and
// vanish. Now the change is refused with the system's reason and dropped.
TEST_F(VirtualFilesTest, AChangeThatCannotBeSavedIsRefusedAndDropped) {
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    ASSERT_EQ(hidden::setInitialAdd(handle, 1, 7), 0);
    const std::string saved = readFile(state());
    AsOrdinaryUser user;
    if (!user.active()) GTEST_SKIP() << "cannot give up the right to write past file modes";
    ::chmod(dir.path().c_str(), 0500);
    traces.clear();
    const std::string admin = "admin123", next = "admin-next";
    const auto* a = reinterpret_cast<const unsigned char*>(admin.data());
    const auto* n = reinterpret_cast<const unsigned char*>(next.data());
    EXPECT_EQ(hidden::setInitialAdd(handle, 1, 99), UDISK_E_TRANSFER);
    EXPECT_EQ(access::changePassword(access::Role::Administrator, handle, a, 8, n, 10), UDISK_E_TRANSFER);
    ASSERT_FALSE(lines().empty());
    EXPECT_EQ(lines()[0], "IO_out_d DeviceIoControl failed failed with error 13: Permission denied\r\n");
    // Which file, and what was done with it.
    ASSERT_GE(lines().size(), 2u);
    EXPECT_EQ(lines()[1], "virtual device " + dir.path() + ": the change was not saved: cannot write " + state() +
                              ": Permission denied\r\n");
    unsigned value = 0;
    EXPECT_EQ(hidden::getDataAdd(handle, 1, &value), 0);  // the handle holds what is saved
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(readFile(state()), saved);
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(access::presentPassword(access::Role::Administrator, handle, a, 8), 0);
    ASSERT_EQ(hidden::getDataAdd(handle, 1, &value), 0);
    EXPECT_EQ(value, 7u);
}

TEST_F(VirtualFilesTest, AReaderNeverSeesAPartialStateWhileWritersRun) {
    writeFile(state(), R"({"settings": {"pauseScale": 0}})");
    handle = open(dir.path());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    WorkerProcess first({"virtual:" + dir.path(), "steps", "0", "60"});
    WorkerProcess second({"virtual:" + dir.path(), "steps", "1", "60"});
    uint64_t reads = 0, generation = 0;
    while (first.running() || second.running()) {
        const emulator::Json seen = emulator::Json::parse(readFile(state()), nullptr, false);
        ASSERT_TRUE(seen.is_object()) << "read " << reads;
        const uint64_t now = seen.value("generation", uint64_t{0});
        ASSERT_GE(now, generation);
        generation = now;
        ++reads;
    }
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_GT(reads, 0u);
    unsigned value = 0;
    ASSERT_EQ(hidden::getDataAdd(handle, 0, &value), 0);
    EXPECT_EQ(value, 60u);
    ASSERT_EQ(hidden::getDataAdd(handle, 1, &value), 0);
    EXPECT_EQ(value, 60u);
}

}  // namespace
}  // namespace udisk::test
