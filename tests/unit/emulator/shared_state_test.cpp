// SPDX-License-Identifier: Apache-2.0
// One virtual device for every handle and process: each request is one step
// on the shared state, so no handle works on a stale copy or overwrites
// another's change.
#include <gmock/gmock.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "access/access.h"
#include "device/identity.h"
#include "device/provisioning.h"
#include "emulator/firmware.h"
#include "hidden/counters.h"
#include "hidden/hidden_io.h"
#include "sm2/channel.h"
#include "platform/virtual/directory_storage.h"
#include "platform/virtual/directory_system.h"
#include "transport/call_record.h"
#include "transport/claim.h"
#include "support/fixtures.h"
#include "unit/emulator/worker_process.h"

namespace udisk::test {
namespace {

using access::Role;

const unsigned char* bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }
int size(const std::string& text) { return static_cast<int>(text.size()); }

// Whether a version of the library that locks device.lock as a whole for
// each step (flock, LockFileEx) could take a step now.
bool olderVersionCouldStep(const std::string& lockFile) {
#ifdef _WIN32
    HANDLE h = CreateFileA(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    OVERLAPPED o{};
    const bool free = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &o);
    if (free) UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &o);
    CloseHandle(h);
    return free;
#else
    const int fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
#endif
}

// The clock of the looks at device.lock's identity, moved by hand.
class ManualClock {
public:
    ManualClock() : previous_(platform::setVirtualDeviceClock(&read)) { now_ = 1000; }
    ~ManualClock() { platform::setVirtualDeviceClock(previous_); }
    void advance(uint64_t milliseconds) { now_ += milliseconds; }

private:
    static uint64_t read() { return now_; }
    static inline std::atomic<uint64_t> now_{0};
    uint64_t (*previous_)();
};

class SharedDeviceTest : public CoreTest {
protected:
    void SetUp() override {
        // Workers run with the system's clock: the device scales their pauses away.
        writeFile("device.json", R"({"settings": {"pauseScale": 0}})");
    }
    void TearDown() override {
        for (DeviceHandle h : handles_) transport::closeDevice(h);
    }

    void writeFile(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        std::filesystem::permissions(dir.file(name),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::string readFile(const std::string& name) {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Changes device.json as an editor would, behind the device's back.
    void editByHand(const std::function<void(emulator::Json&)>& change) {
        emulator::Json state = emulator::Json::parse(readFile("device.json"));
        change(state);
        writeFile("device.json", state.dump(2));
    }
    void close(DeviceHandle h) {
        transport::closeDevice(h);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    }
    std::string path() const { return "virtual:" + dir.path(); }
    // A worker process in the middle of an operation on the device (an image
    // write stopped after its first chunk): it holds the device until killed.
    std::unique_ptr<WorkerProcess> holdDevice() {
        std::ofstream(images_.file("long.iso"), std::ios::binary) << std::string(4 * 65536, 'L');
        const std::string marker = images_.file("holding");
        auto holder =
            std::make_unique<WorkerProcess>(std::vector<std::string>{path(), "hold", images_.file("long.iso"), marker});
        while (holder->started() && !std::filesystem::exists(marker) && holder->running()) std::this_thread::yield();
        return holder;
    }

    DeviceHandle open() {
        DeviceHandle h = transport::openDevice(path().c_str());
        EXPECT_NE(h, UDISK_INVALID_HANDLE);
        handles_.push_back(h);
        return h;
    }
    static unsigned added(DeviceHandle h, unsigned slot) {
        unsigned value = 0;
        EXPECT_EQ(hidden::getDataAdd(h, slot, &value), 0);
        return value;
    }
    static int present(DeviceHandle h, Role role, const std::string& password) {
        return access::presentPassword(role, h, bytes(password), size(password));
    }
    static int change(DeviceHandle h, Role role, const std::string& from, const std::string& to) {
        return access::changePassword(role, h, bytes(from), size(from), bytes(to), size(to));
    }
    // The host signs the device's challenge and the device verifies it with the host key it holds.
    static void verifiedByDevice(DeviceHandle h) {
        ASSERT_EQ(sm2::pcSignUsbVerify(h), 0);
        unsigned char verdict[4] = {};
        ASSERT_EQ(sm2::lastDeviceVerdict(verdict), 0);
        EXPECT_EQ(verdict[0], 1);
    }

    TempDir dir;
    TempDir images_;  // image files, outside the device's directory

private:
    std::vector<DeviceHandle> handles_;
};

TEST_F(SharedDeviceTest, AnotherHandlesChangeIsSeenOnTheNextRequest) {
    struct Case {
        const char* what;
        std::function<void(DeviceHandle)> change;
        std::function<void(DeviceHandle)> check;
    };
    const Case cases[] = {
        {"counter", [](DeviceHandle h) { ASSERT_EQ(hidden::setInitialAdd(h, 1, 41), 0); },
         [](DeviceHandle h) { EXPECT_EQ(added(h, 1), 41u); }},
        {"counter step",
         [](DeviceHandle h) {
             unsigned value = 0;
             ASSERT_EQ(hidden::setDataAdd(h, 1, &value), 0);
         },
         [](DeviceHandle h) { EXPECT_EQ(added(h, 1), 42u); }},
        {"password", [](DeviceHandle h) { ASSERT_EQ(change(h, Role::Administrator, "admin123", "second-admin"), 0); },
         [](DeviceHandle h) {
             EXPECT_EQ(present(h, Role::Administrator, "admin123"), 4);
             EXPECT_EQ(present(h, Role::Administrator, "second-admin"), 0);
         }},
        {"serial", [](DeviceHandle h) { ASSERT_EQ(device::setPidVidSn(h, 1, 2, "SHARED001"), 0); },
         [](DeviceHandle h) {
             unsigned short vid = 0, pid = 0;
             unsigned char sn[9];
             ASSERT_EQ(device::getDevVidPidSn(h, &vid, &pid, sn), 0);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "SHARED001");
         }},
        // A handle keeps the keys it parsed only until another handle
        // changes them: each key pair signs, and verifies, as the new one.
        {"device key pair", [](DeviceHandle h) { ASSERT_EQ(sm2::firmwareToGenerateKeyPair(h), 0); },
         [](DeviceHandle h) { EXPECT_EQ(sm2::usbSignPcVerify(h, "ALICE"), 0); }},
        {"another device key pair", [](DeviceHandle h) { ASSERT_EQ(sm2::firmwareToGenerateKeyPair(h), 0); },
         [](DeviceHandle h) { EXPECT_EQ(sm2::usbSignPcVerify(h, "ALICE"), 0); }},
        {"host key", [](DeviceHandle h) { ASSERT_EQ(sm2::sendGenerateECKey(h), 0); }, verifiedByDevice},
        {"another host key", [](DeviceHandle h) { ASSERT_EQ(sm2::sendGenerateECKey(h), 0); }, verifiedByDevice},
    };
    const DeviceHandle first = open(), second = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directions: each handle saw the device before the other changed it.
        c.change(first);
        c.check(second);
    }
    EXPECT_EQ(added(first, 1), 42u);
}

TEST_F(SharedDeviceTest, InterleavedChangesOfTwoHandlesAreAllKept) {
    const DeviceHandle a = open(), b = open();
    std::string adminPassword = "admin123", configPassword = "config12";
    for (int round = 1; round <= 10; ++round) {
        unsigned value = 0;
        ASSERT_EQ(hidden::setDataAdd(a, 0, &value), 0);
        ASSERT_EQ(hidden::setDataAdd(b, 3, &value), 0);
        const std::string nextAdmin = "admin-" + std::to_string(round), nextConfig = "config-" + std::to_string(round);
        ASSERT_EQ(change(a, Role::Administrator, adminPassword, nextAdmin), 0);
        ASSERT_EQ(change(b, Role::Configurator, configPassword, nextConfig), 0);
        adminPassword = nextAdmin;
        configPassword = nextConfig;
    }
    const DeviceHandle fresh = open();
    EXPECT_EQ(added(fresh, 0), 10u);
    EXPECT_EQ(added(fresh, 3), 10u);
    EXPECT_EQ(present(fresh, Role::Administrator, "admin-10"), 0);
    EXPECT_EQ(present(fresh, Role::Configurator, "config-10"), 0);
}

// Ten handles with four wrong guesses each once made forty wrong guesses
// without the store ever locking: each handle counted on its own copy.
TEST_F(SharedDeviceTest, TenHandlesShareOneAttemptLimit) {
    std::vector<DeviceHandle> tenHandles;
    for (int i = 0; i < 10; ++i) tenHandles.push_back(open());
    int guess = 0;
    for (int round = 0; round < 4; ++round) {
        for (DeviceHandle h : tenHandles) {
            ++guess;
            // 4, 3, 2, 1 attempts left, then the store is locked for every handle.
            EXPECT_EQ(present(h, Role::HideRW, "wrong-guess"), guess < 5 ? 5 - guess : UDISK_E_REFUSED) << guess;
        }
    }
    for (DeviceHandle h : tenHandles) EXPECT_EQ(present(h, Role::HideRW, "hiderw12"), UDISK_E_REFUSED);
    unsigned char sector[512];
    EXPECT_EQ(hidden::hiddenPartRd(tenHandles.front(), 0, sector, sizeof sector), UDISK_E_TRANSFER);
}

// A lock-out was once undone when a handle opened before it saved its old copy.
TEST_F(SharedDeviceTest, LockoutIsNotUndoneByAHandleOpenedBeforeIt) {
    const DeviceHandle early = open();
    ASSERT_EQ(hidden::setInitialAdd(early, 0, 1), 0);
    const DeviceHandle guesser = open();
    for (int i = 0; i < 5; ++i) present(guesser, Role::HideRW, "wrong-guess");
    ASSERT_EQ(present(guesser, Role::HideRW, "hiderw12"), UDISK_E_REFUSED);
    ASSERT_EQ(hidden::setInitialAdd(early, 0, 2), 0);  // the early handle saves a change
    EXPECT_EQ(present(early, Role::HideRW, "hiderw12"), UDISK_E_REFUSED);
    EXPECT_EQ(present(open(), Role::HideRW, "hiderw12"), UDISK_E_REFUSED);
    EXPECT_EQ(added(open(), 0), 2u);
}

TEST_F(SharedDeviceTest, OnlyAChangeRewritesTheState) {
    const DeviceHandle h = open();
    ASSERT_EQ(hidden::setInitialAdd(h, 0, 5), 0);
    const std::string before = readFile("device.json");
    const auto generation = [&] {
        return emulator::Json::parse(readFile("device.json"))["generation"].get<uint64_t>();
    };
    const uint64_t saved = generation();
    unsigned char id[8];
    unsigned value = 0;
    ASSERT_EQ(device::getChipid(h, id), 0);
    ASSERT_EQ(hidden::getDataAdd(h, 0, &value), 0);
    ASSERT_EQ(device::getTotalSectorCnt(h), 7864320);
    EXPECT_EQ(readFile("device.json"), before);
    ASSERT_EQ(hidden::setDataAdd(h, 0, &value), 0);  // a step, then a read: one save
    EXPECT_EQ(generation(), saved + 1);
}

TEST_F(SharedDeviceTest, TwoProcessesInterleavingKeepEveryChange) {
    constexpr int kSteps = 25;
    WorkerProcess first({path(), "steps", "1", std::to_string(kSteps), "admin"});
    WorkerProcess second({path(), "steps", "2", std::to_string(kSteps), "config"});
    ASSERT_TRUE(first.started() && second.started());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    const DeviceHandle h = open();
    EXPECT_EQ(added(h, 1), unsigned{kSteps});
    EXPECT_EQ(added(h, 2), unsigned{kSteps});
    EXPECT_EQ(present(h, Role::Administrator, "admin-" + std::to_string(kSteps)), 0);
    EXPECT_EQ(present(h, Role::Configurator, "config-" + std::to_string(kSteps)), 0);
}

// A password command and its status query are two requests; the status
// answers the device's last password operation, whoever made it. Two
// processes presenting the right and a wrong password once saw the wrong
// one reported accepted hundreds of times in 500.
TEST_F(SharedDeviceTest, TwoProcessesPresentingPasswordsGetOnlyTheirOwnVerdicts) {
    writeFile("device.json", R"({"settings": {"pauseScale": 0, "fsync": false},
                                    "access": {"attempts": 100000, "passwords": {"hideRW": {"attemptsLeft": 100000}}}})");
    constexpr int kTimes = 500;
    WorkerProcess right({path(), "present", "hiderw12", std::to_string(kTimes), "accepted"});
    WorkerProcess wrong({path(), "present", "not-the-password", std::to_string(kTimes), "refused"});
    ASSERT_TRUE(right.started() && wrong.started());
    EXPECT_EQ(right.wait(), 0) << "the right password was reported refused";
    EXPECT_EQ(wrong.wait(), 0) << "the wrong password was reported accepted";
}

// Two image writes at once both succeeded and left the CD-ROM area a mix of
// both images' chunks. Now the second, started while the first is writing,
// writes after it: the device receives one image's chunks, then the
// other's, and the area holds the second image whole.
TEST_F(SharedDeviceTest, TwoImageWritesAtOnceLeaveOneWholeImage) {
    writeFile("device.json", R"({"settings": {"pauseScale": 0, "fsync": false, "transcript": true}})");
    constexpr size_t kChunks = 256;
    const auto image = [&](const std::string& name, char mark) {
        std::string bytes(kChunks * 65536, mark);
        for (size_t chunk = 0; chunk < kChunks; ++chunk) bytes[chunk * 65536 + 1] = static_cast<char>(chunk);
        std::ofstream(images_.file(name), std::ios::binary) << bytes;
        return bytes;
    };
    const std::string a = image("a.iso", 'A'), b = image("b.iso", 'B');
    WorkerProcess first({path(), "image", images_.file("a.iso")});
    ASSERT_TRUE(first.started());
    while (!std::filesystem::exists(dir.file("cdrom.img")) && first.running()) std::this_thread::yield();
    WorkerProcess second({path(), "image", images_.file("b.iso")});
    ASSERT_TRUE(second.started());
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    // The chunks in the order the device took them: "AAA...BBB...".
    std::string order;
    std::istringstream transcript(readFile("transcript.jsonl"));
    for (std::string line; std::getline(transcript, line);) {
        const emulator::Json request = emulator::Json::parse(line);
        if (request["cdb"].get<std::string>().substr(2, 2) == "04") order += request["data"].get<std::string>()[1];
    }
    ASSERT_EQ(order.size(), 2 * kChunks);
    EXPECT_EQ(order, std::string(kChunks, '1') + std::string(kChunks, '2')) << "the writes took turns chunk by chunk";
    EXPECT_TRUE(readFile("cdrom.img").substr(0, b.size()) == b);
}

// While another process is in the middle of an operation, no request of
// this one reaches the device; when that process dies there, its claim goes
// with it.
TEST_F(SharedDeviceTest, AnOperationOfAnotherProcessKeepsRequestsOutUntilItEnds) {
    writeFile("device.json", R"({"settings": {"pauseScale": 0, "fsync": false}})");
    const DeviceHandle h = open();
    const std::unique_ptr<WorkerProcess> holder = holdDevice();
    ASSERT_TRUE(holder->running()) << "the worker ended before its first chunk";
    traces.clear();
    {
        const transport::Claim waited(h, 0);
        EXPECT_FALSE(waited.held());
    }
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].substr(0, 30), "device claim failed with error");
    holder->kill();
    const transport::Claim granted(h, 0);
    EXPECT_TRUE(granted.held());
    EXPECT_EQ(added(h, 0), 0u);  // and the requests of this thread go on under it
}

// An open waits for another program's operation as long as a request
// does, and no longer: then it fails with the time-out, and says why. Both
// of its waits count: the directory's, and the device's first read. A
// request, whose step takes the lock itself, fails as a claim that timed out.
TEST_F(SharedDeviceTest, AnOpenWaitsForAnotherProgramsOperationNoLongerThanARequest) {
    writeFile("device.json", R"({"settings": {"pauseScale": 0, "fsync": false}})");
    struct WaitRestored {
        uint32_t before = platform::setVirtualDeviceWait(0);
        ~WaitRestored() { platform::setVirtualDeviceWait(before); }
    } shortWait;
    EXPECT_EQ(shortWait.before, platform::kDeviceWaitMs);
    // Opened before the other program takes the device; the device opens on it after.
    std::vector<std::string> warnings;
    emulator::StorageError error;
    std::unique_ptr<emulator::Storage> early = platform::openDirectoryStorage(dir.path(), warnings, error);
    ASSERT_TRUE(early) << error.text;
    const DeviceHandle h = open();
    const std::unique_ptr<WorkerProcess> holder = holdDevice();
    ASSERT_TRUE(holder->running()) << "the worker ended before its first chunk";
    traces.clear();
    EXPECT_EQ(transport::openDevice(path().c_str()), UDISK_INVALID_HANDLE);
    EXPECT_EQ(os.lastError(), os.timedOutError());
    const std::string said = "virtual device " + dir.path() + ": cannot lock " + dir.file("device.lock") +
                             ": another program held the device for 0 ms without letting it go (an operation in "
                             "progress, or a program stopped in one)";
    EXPECT_THAT(lines(), ::testing::Contains(said + "\r\n"));  // after the warnings about the directory, if any
    std::string reason;
    uint32_t code = 0;
    EXPECT_FALSE(emulator::Device::open(std::move(early), &reason, &code));
    EXPECT_EQ(code, os.timedOutError());
    EXPECT_EQ(reason.substr(0, 12), "cannot lock ");

    traces.clear();
    unsigned value = 0;
    EXPECT_EQ(hidden::getDataAdd(h, 0, &value), UDISK_E_TRANSFER);
    EXPECT_EQ(os.lastError(), os.timedOutError());
    const std::vector<std::string> request = lines();
    traces.clear();
    EXPECT_FALSE(transport::Claim(h, 0).held());
    ASSERT_EQ(lines().size(), 1u);
    ASSERT_EQ(request.size(), 2u);  // the claim's line, then the command's
    EXPECT_EQ(request[0], lines()[0]);
    EXPECT_EQ(request[0].substr(0, 30), "device claim failed with error");
    // The thread's call record says that another kept the device.
    {
        transport::CallScope record("cmdGetDataAdd");
        EXPECT_EQ(record.finish(hidden::getDataAdd(h, 0, &value)), UDISK_E_TRANSFER);
    }
    EXPECT_EQ(transport::lastCall().category, UDISK_WHY_BUSY);

    holder->kill();
    EXPECT_EQ(added(open(), 0), 0u);
}

// Opening a handle once read the access lists of the device's files without
// the lock. On Windows a file that is open cannot be replaced, so a save of
// another handle's step failed now and then while a handle was opening.
TEST_F(SharedDeviceTest, OpeningAHandleNeverDisturbsAStepInProgress) {
    std::vector<std::string> warnings;
    emulator::StorageError error;
    const std::unique_ptr<emulator::Storage> busy = platform::openDirectoryStorage(dir.path(), warnings, error);
    ASSERT_TRUE(busy) << error.text;
    ASSERT_TRUE(busy->lock()) << busy->error().text;
    std::atomic<bool> stepEnded{false};
    std::atomic<int> opened{0}, failedOpens{0};
    // Opens handles one after another until the step has ended; each open
    // that does not wait for the step runs alongside its saves.
    std::thread opener([&] {
        do {
            std::vector<std::string> ignored;
            emulator::StorageError openError;
            ++(platform::openDirectoryStorage(dir.path(), ignored, openError) ? opened : failedOpens);
        } while (!stepEnded);
    });
    const std::string state = readFile("device.json");
    int failedSaves = 0;
    std::string firstFailure;
    for (uint64_t generation = 1; generation <= 200; ++generation) {
        if (busy->saveState(state, generation, true)) continue;
        if (failedSaves++ == 0) firstFailure = busy->error().text;
    }
    stepEnded = true;
    busy->unlock();
    opener.join();
    EXPECT_EQ(failedSaves, 0) << firstFailure;
    EXPECT_GE(opened, 1);
    EXPECT_EQ(failedOpens, 0);
    EXPECT_EQ(readFile("device.json"), state);
}

// A device directory of the version before kept the generation as the only
// line of a 21-byte device.lock: it opens, its generation goes on, and the
// file grows in place to hold the lock and the shared state, the line kept
// at its start for that version.
TEST_F(SharedDeviceTest, ADeviceOfTheVersionBeforeOpensAndItsLockFileGrowsInPlace) {
    writeFile("device.json", R"({"generation": 42, "settings": {"pauseScale": 0}})");
    writeFile("device.lock", "00000000000000000042\n");
    const DeviceHandle h = open();
    ASSERT_EQ(hidden::setInitialAdd(h, 0, 7), 0);
    EXPECT_EQ(emulator::Json::parse(readFile("device.json"))["generation"], 43);
    const std::string lock = readFile("device.lock");
    EXPECT_EQ(lock.size(), platform::directory_system::kLockFileBytes);
    EXPECT_EQ(lock.substr(0, 21), "00000000000000000043\n");
}

// This version and one that locks device.lock as a whole for each step
// never work on the device at once: while a handle of this one is open,
// the other cannot take a step (it waits; its claims time out).
TEST_F(SharedDeviceTest, AVersionThatLocksTheWholeFileWaitsWhileTheDeviceIsOpen) {
    const DeviceHandle h = open();
    ASSERT_EQ(added(h, 0), 0u);
    EXPECT_FALSE(olderVersionCouldStep(dir.file("device.lock")));
    close(h);
    EXPECT_TRUE(olderVersionCouldStep(dir.file("device.lock")));
}

// A holder that dies in the middle of a step may have saved a state and
// not told anyone. Whoever takes the lock over makes every handle read the
// state again, at once (not only at the next look at the file).
TEST_F(SharedDeviceTest, TakingOverADeadHoldersLockMakesEveryHandleReadTheStateAgain) {
    writeFile("device.json", R"({"settings": {"pauseScale": 0, "fsync": false}})");
    ManualClock clock;  // no looks at the file from here on
    const DeviceHandle h = open();
    ASSERT_EQ(added(h, 3), 0u);
    const std::unique_ptr<WorkerProcess> holder = holdDevice();
    ASSERT_TRUE(holder->running()) << "the worker ended before its first chunk";
    // What the holder saved before it died.
    editByHand([](emulator::Json& state) { state["counters"]["add"] = {0, 0, 0, 77, 0, 0}; });
    holder->kill();
    EXPECT_EQ(added(h, 3), 77u);
}

// A step does not look at device.json's identity: an edit by hand is seen
// at the first request after the next look (at most every 100 ms).
TEST_F(SharedDeviceTest, AnEditByHandIsSeenAfterTheNextLookAtTheFile) {
    ManualClock clock;
    const DeviceHandle h = open();
    ASSERT_EQ(hidden::setInitialAdd(h, 2, 5), 0);
    editByHand([](emulator::Json& state) { state["counters"]["add"][2] = 123456; });
    EXPECT_EQ(added(h, 2), 5u);
    clock.advance(100);
    EXPECT_EQ(added(h, 2), 123456u);
    // And a change of this handle after it is kept with the edit.
    ASSERT_EQ(hidden::setInitialAdd(h, 1, 8), 0);
    const emulator::Json saved = emulator::Json::parse(readFile("device.json"));
    EXPECT_EQ(saved["counters"]["add"][2], 123456);
    EXPECT_EQ(saved["counters"]["add"][1], 8);
}

// kill -9 in the middle of a loop of changes: the state opens and holds
// every change that was answered before the kill.
TEST_F(SharedDeviceTest, AWriterKilledInTheMiddleLeavesEveryAnsweredChange) {
    unsigned total = 0;
    for (int kill = 0; kill < 50; ++kill) {
        WorkerProcess worker({path(), "forever", "0"}, true);
        ASSERT_TRUE(worker.started());
        std::string line;
        unsigned answered = 0;
        for (int i = 0; i <= kill % 5; ++i) {
            ASSERT_TRUE(worker.readLine(line)) << "the worker ended early";
            answered = static_cast<unsigned>(std::stoul(line));
        }
        worker.kill();
        const DeviceHandle h = open();
        ASSERT_NE(h, UDISK_INVALID_HANDLE) << "after kill " << kill;
        const unsigned value = added(h, 0);
        EXPECT_GE(value, total + answered) << "after kill " << kill;
        total = value;
        close(h);
    }
}

TEST_F(SharedDeviceTest, AHandleSeesAnotherProcesssChangeOnItsNextRequest) {
    const DeviceHandle h = open();
    ASSERT_EQ(added(h, 4), 0u);
    WorkerProcess worker({path(), "steps", "4", "3", "hideR"});
    ASSERT_EQ(worker.wait(), 0);
    EXPECT_EQ(added(h, 4), 3u);
    EXPECT_EQ(present(h, Role::HideR, "hider123"), 4);
    EXPECT_EQ(present(h, Role::HideR, "hideR-3"), 0);
    unsigned value = 0;
    ASSERT_EQ(hidden::setDataAdd(h, 4, &value), 0);
    WorkerProcess again({path(), "steps", "4", "1"});
    ASSERT_EQ(again.wait(), 0);
    EXPECT_EQ(added(h, 4), 5u);
}

}  // namespace
}  // namespace udisk::test
