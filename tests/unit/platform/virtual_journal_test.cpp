// SPDX-License-Identifier: Apache-2.0
// Durable changes of the virtual device at one flush each: a record of
// device.journal per answered change, device.json replaced after it without
// a flush, the journal read back by the first opener after a crash of the
// system, and the image files flushed once, at the process's last close.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>

#include "hidden/counters.h"
#include "hidden/hidden_io.h"
#include "access/access.h"
#include "platform/virtual/directory_storage.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

namespace fs = std::filesystem;
using emulator::Json;

class VirtualJournalTest : public CoreTest {
protected:
    void SetUp() override { write("device.json", R"({"settings": {"pauseScale": 0}})"); }
    void TearDown() override {
        for (DeviceHandle h : open_) transport::closeDevice(h);
    }

    DeviceHandle open() {
        const DeviceHandle h = transport::openDevice(("virtual:" + dir.path()).c_str());
        EXPECT_NE(h, UDISK_INVALID_HANDLE);
        open_.push_back(h);
        return h;
    }
    int close(DeviceHandle h) {
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
        return transport::closeDevice(h);
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir.file(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name), std::ios::binary | std::ios::trunc) << text;
        fs::permissions(dir.file(name), fs::perms::owner_read | fs::perms::owner_write);
    }
    static unsigned added(DeviceHandle h, unsigned slot) {
        unsigned value = 0;
        EXPECT_EQ(hidden::getDataAdd(h, slot, &value), 0);
        return value;
    }
    static int step(DeviceHandle h, unsigned slot) {
        unsigned value = 0;
        return hidden::setDataAdd(h, slot, &value);
    }
    // Flushes asked of the system while `work` runs.
    static uint64_t flushes(const std::function<void()>& work) {
        const uint64_t before = platform::virtualDeviceFlushes();
        work();
        return platform::virtualDeviceFlushes() - before;
    }

    TempDir dir;

private:
    std::vector<DeviceHandle> open_;
};

// A change was two flushes (the temporary state file, the directory). Now it
// is one (its record), and device.json follows at once, for every reader.
TEST_F(VirtualJournalTest, AnAnsweredChangeIsOneFlushAndTheStateFileFollowsIt) {
    const DeviceHandle h = open();
    // The first save of a device without a journal makes one (flushed) and
    // writes the state file as before: the journal begins from it.
    EXPECT_EQ(flushes([&] { ASSERT_EQ(step(h, 0), 0); }), 3u);
    EXPECT_EQ(fs::file_size(dir.file("device.journal")), 128u * 1024);
    for (unsigned i = 2; i <= 4; ++i) {
        EXPECT_EQ(flushes([&] { ASSERT_EQ(step(h, 0), 0); }), 1u) << i;
        EXPECT_EQ(Json::parse(read("device.json"))["counters"]["add"][0], i);
    }
    EXPECT_EQ(flushes([&] { EXPECT_EQ(added(h, 0), 4u); }), 0u);  // a read saves nothing
    // A throw-away device flushes nothing.
    const std::string text = read("device.json");
    Json state = Json::parse(text);
    state["settings"]["fsync"] = false;
    ASSERT_EQ(close(h), 0);
    write("device.json", state.dump());
    const DeviceHandle unsynced = open();
    EXPECT_EQ(flushes([&] { ASSERT_EQ(step(unsynced, 0), 0); }), 0u);
    EXPECT_EQ(added(unsynced, 0), 5u);
}

// What a crash of the system can leave, played out with the device closed:
// device.json older than the journal's last record (its replacement never
// reached the disk), or blank. The first opener puts the record back.
TEST_F(VirtualJournalTest, AStateFileACrashLeftBehindTheJournalIsBroughtForward) {
    const DeviceHandle h = open();
    ASSERT_EQ(step(h, 1), 0);
    const std::string older = read("device.json");
    ASSERT_EQ(step(h, 1), 0);
    const std::string middle = read("device.json");
    ASSERT_EQ(step(h, 1), 0);
    ASSERT_EQ(close(h), 0);
    for (const std::string& left : {older, middle, std::string(), std::string(older.size(), '\0')}) {
        SCOPED_TRACE(left.size());
        write("device.json", left);
        const DeviceHandle again = open();
        EXPECT_EQ(added(again, 1), 3u);
        EXPECT_EQ(Json::parse(read("device.json"))["counters"]["add"][1], 3);
        ASSERT_EQ(close(again), 0);
    }
}

// A record whose writing the crash cut short was never answered: the one
// before it is the journal's last.
TEST_F(VirtualJournalTest, ATornLastRecordCountsForNothing) {
    const DeviceHandle h = open();
    ASSERT_EQ(step(h, 2), 0);
    ASSERT_EQ(step(h, 2), 0);
    const std::string before = read("device.json");
    ASSERT_EQ(step(h, 2), 0);
    ASSERT_EQ(close(h), 0);
    // The last record's text ends where its state text (which device.json holds whole) ends.
    std::string journal = read("device.journal");
    const std::string last = read("device.json");
    const size_t at = journal.rfind(last.substr(last.size() - 40));
    ASSERT_NE(at, std::string::npos);
    journal[at] ^= 0x20;
    write("device.journal", journal);
    write("device.json", before);
    const DeviceHandle again = open();
    EXPECT_EQ(added(again, 2), 2u);
}

// device.json edited by hand, or written by a version before this one, while
// no handle was open: it is the state, the journal does not undo it; and
// after it the records go on from it. Removed by hand, it makes a new device.
TEST_F(VirtualJournalTest, AStateFileWrittenByOthersIsTakenAsItIs) {
    DeviceHandle h = open();
    ASSERT_EQ(step(h, 3), 0);
    ASSERT_EQ(step(h, 3), 0);
    ASSERT_EQ(close(h), 0);
    Json state = Json::parse(read("device.json"));
    state["counters"]["add"][3] = 40;
    write("device.json", state.dump(2));
    h = open();
    EXPECT_EQ(added(h, 3), 40u);
    ASSERT_EQ(step(h, 3), 0);
    ASSERT_EQ(close(h), 0);
    // Behind the journal again: brought forward to the record after the edit.
    write("device.json", state.dump(2));
    h = open();
    EXPECT_EQ(added(h, 3), 41u);
    ASSERT_EQ(close(h), 0);
    fs::remove(dir.file("device.json"));
    h = open();
    EXPECT_EQ(added(h, 3), 0u);
}

// The journal fills: the state file is then written and flushed as before,
// and the journal begins again; nothing is lost across the turns.
TEST_F(VirtualJournalTest, AFullJournalBeginsAgainFromAFlushedStateFile) {
    const DeviceHandle h = open();
    constexpr unsigned kSteps = 120;
    const uint64_t used = flushes([&] {
        for (unsigned i = 0; i < kSteps; ++i) ASSERT_EQ(step(h, 4), 0);
    });
    EXPECT_GT(used, kSteps + 2);      // at least one turn (two flushes) past the first save
    EXPECT_LT(used, kSteps * 3 / 2);  // yet far from two flushes a change
    ASSERT_EQ(close(h), 0);
    const std::string latest = read("device.json");
    const DeviceHandle again = open();
    EXPECT_EQ(added(again, 4), kSteps);
    EXPECT_EQ(read("device.json"), latest);
}

// Image files were flushed at every handle's close. Now the handles of a
// process leave theirs to the last one, which flushes each file once (and
// the directory, for the files it made); a flush request still flushes all.
TEST_F(VirtualJournalTest, ImageFilesAreFlushedOnceAtTheLastClose) {
    write("device.json", R"({"settings": {"pauseScale": 0}, "session": {"hiddenAccess": "readwrite"}})");
    const DeviceHandle first = open(), second = open();
    unsigned char sector[512] = {1};
    ASSERT_EQ(hidden::hiddenPartWr(first, 0, sector, sizeof sector), 0);
    ASSERT_EQ(hidden::hiddenPartWr(second, 1, sector, sizeof sector), 0);
    EXPECT_EQ(flushes([&] { ASSERT_EQ(close(first), 0); }), 0u);
    // hidden.img and hidden.oob, by each handle, and the directory once.
    EXPECT_EQ(flushes([&] { ASSERT_EQ(close(second), 0); }), 5u);
    const DeviceHandle third = open(), fourth = open();
    ASSERT_EQ(hidden::hiddenPartWr(third, 2, sector, sizeof sector), 0);
    EXPECT_EQ(flushes([&] { ASSERT_EQ(close(third), 0); }), 0u);
    EXPECT_EQ(flushes([&] { ASSERT_TRUE(transport::flush(fourth)); }), 2u);
    EXPECT_EQ(flushes([&] { ASSERT_EQ(close(fourth), 0); }), 0u);
}

}  // namespace
}  // namespace udisk::test
