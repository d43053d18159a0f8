// SPDX-License-Identifier: Apache-2.0
// The volume flows on the virtual device, every step seen and refusable
// through step links, pauses on the recording clock.
#include <gmock/gmock.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>

#include "emulator/volume.h"
#include "partition/stop.h"
#include "partition/volume.h"
#include "platform/virtual/directory_system.h"
#include "support/fixtures.h"
#include "support/step_link.h"
#include "transport/claim.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGetFailed[] = "Get Partition Table: Failed \r\n";
constexpr char kSetFailed[] = "Set Partition Table: Failed \r\n";
constexpr char kGeometryLine[] = "IOCTL_DISK_GET_DRIVE_GEOMETRY ";

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The default device: LUN 1, entries 00 00, 01 02, 02 03; the unit's pair is
// entries 1 and 2 (entry 0 has bit 0 clear), A = 0x02, B = 0x03.
constexpr char kDevicePrefix[] = "A55A0100000000000003";
std::string tableHex(const std::string& entries) {
    std::string hex = kDevicePrefix + entries;
    hex.resize(52, '0');
    return hex;
}
const std::string kOriginal = tableHex("000001020203");
const std::string kFirstPass = tableHex("000001010220");
const std::string kSecondPass = tableHex("000001210200");

// Whether another process could take the device's lock now: device.lock
// mapped once more, its lock tried without waiting and let go at once.
bool lockedByNoOne(const std::string& directory) {
    namespace files = platform::directory_system;
    files::Directory dir;
    if (!files::openDirectory(directory, dir)) return false;
    auto mapped = files::mapLockFile(files::open(dir, "device.lock", files::Open::Write),
                                     [](platform::SharedState&, bool, const char*) {});
    if (!mapped) return false;
    const auto now = std::chrono::steady_clock::now();
    bool ownerDied = false;
    const bool free = mapped->lock(&now, ownerDied);
    if (free) mapped->unlock();
    return free;
}

class VolumeFlowTest : public CoreTest {
protected:
    TempDir dir;
    std::string path = "virtual:" + dir.path();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<platform::FormatJob> formats;
    std::vector<std::string> tablesAtFormat;  // the device's table when each format ran

    void SetUp() override {
        journalSteps(os, journal, false);
        // Record each format with the table in force, then let the journal decide it.
        auto decide = os.formatter;
        os.formatter = [this, decide](const platform::FormatJob& job, const platform::FormatReport& report) {
            formats.push_back(job);
            tablesAtFormat.push_back(table());
            return decide(job, report);
        };
        edit([](emulator::Json&) {});  // the default device, on disk
    }

    // Runs `use` on the device through a handle of its own.
    void withDevice(const std::function<void(emulator::Device&)>& use) {
        std::unique_ptr<platform::Link> link = platform::openVirtual(dir.path());
        ASSERT_TRUE(link);
        use(dynamic_cast<platform::VirtualLink&>(*link).device());
    }
    // Changes the device's state on disk, outside the flows' journal.
    void edit(const std::function<void(emulator::Json&)>& change) {
        withDevice([&](emulator::Device& device) { ASSERT_TRUE(device.editAndSave(change)); });
    }
    std::string table() {
        std::string hex;
        withDevice([&](emulator::Device& d) { hex = d.state()["partition"].value("table", ""); });
        return hex;
    }
    std::vector<uint8_t> volumeBytes(uint64_t offset, size_t count) {
        std::vector<uint8_t> bytes(count);
        withDevice([&](emulator::Device& d) { emulator::volume::read(d, offset, bytes.data(), count); });
        return bytes;
    }
    // Starts the next case on a fresh device.
    void restart() {
        edit([](emulator::Json& s) {
            s["partition"]["table"] = kOriginal;
            s["partition"]["flags"] = 3;
        });
        journal->steps.clear();
        journal->refuse.clear();
        journal->error = 5;
        formats.clear();
        tablesAtFormat.clear();
        os.sleeps.clear();
        os.out.clear();
        traces.clear();
    }
    int create(int fileSystem = partition::kFileSystemFat32, const char* label = "SECURE") {
        return partition::createEncryptedPartition(path.c_str(), fileSystem, label);
    }
};

// The flows switch the table, lay out and format in several requests and
// reopens: another thread or process that sent a request in between would
// meet a switched table. The flow claims the device from its first request
// to its last.
TEST_F(VolumeFlowTest, AFlowHoldsTheDeviceFromItsFirstRequestToItsLast) {
    const DeviceHandle other = transport::openDevice(path.c_str());
    ASSERT_NE(other, UDISK_INVALID_HANDLE);
    std::vector<bool> anotherThread, anotherProcess;
    auto decide = os.formatter;
    os.formatter = [&](const platform::FormatJob& job, const platform::FormatReport& report) {
        std::thread elsewhere([&] { anotherThread.push_back(transport::Claim(other, 0).held()); });
        elsewhere.join();
        anotherProcess.push_back(lockedByNoOne(dir.path()));
        return decide(job, report);
    };
    ASSERT_EQ(create(), 0);
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['E'] = path;
    ASSERT_EQ(partition::formatOrdinaryPartition('E', partition::kFileSystemFat, "PLAIN"), 0);
    EXPECT_THAT(anotherThread, ElementsAre(false, false, false));
    EXPECT_THAT(anotherProcess, ElementsAre(false, false, false));
    // And it lets go at the end.
    EXPECT_TRUE(transport::Claim(other, 0).held());
    EXPECT_TRUE(lockedByNoOne(dir.path()));
    transport::closeDevice(other);
}

// Steps of cmdCreateEncryptedPartition when nothing fails, and what refusing
// each one alone leads to: the result, the console line, and the device's
// table afterwards. After the first table write every failure restores the
// table, a failed reopen through one more open; only a refused restore
// leaves it switched.
enum class Line { None, GetFailed, SetFailed };
struct CreateStep {
    const char* step;
    int result;
    Line line;
    const std::string* table;
    const std::string* inForce;  // the table a restore replaces; null when no restore follows
};
const CreateStep kCreateSteps[] = {
    {"open", -2, Line::None, &kOriginal, nullptr},
    {"cmd 0D", -4, Line::None, &kOriginal, nullptr},  // LUN index
    {"cmd 46", -4, Line::None, &kOriginal, nullptr},  // flags
    {"cmd 02", -4, Line::GetFailed, &kOriginal, nullptr},
    {"flush", 0, Line::None, &kOriginal, nullptr},  // not examined
    {"cmd 02", -4, Line::SetFailed, &kOriginal, nullptr},
    {"cmd 03", -4, Line::SetFailed, &kOriginal, nullptr},  // first pass
    {"close", 0, Line::None, &kOriginal, nullptr},
    {"open", -2, Line::None, &kOriginal, &kFirstPass},  // a failed reopen is -2, not the layout's -8
    {"lock", -8, Line::None, &kOriginal, &kFirstPass},
    {"dismount", -8, Line::None, &kOriginal, &kFirstPass},
    {"write", -8, Line::None, &kOriginal, &kFirstPass},
    {"update", -8, Line::None, &kOriginal, &kFirstPass},
    {"geometry", -8, Line::None, &kOriginal, &kFirstPass},
    {"length", -8, Line::None, &kOriginal, &kFirstPass},
    {"layout", -8, Line::None, &kOriginal, &kFirstPass},
    {"update", -8, Line::None, &kOriginal, &kFirstPass},
    {"unlock", 0, Line::None, &kOriginal, nullptr},  // not examined
    {"close", 0, Line::None, &kOriginal, nullptr},
    {"format fat", -9, Line::None, &kOriginal, &kFirstPass},
    {"open", -2, Line::None, &kOriginal, &kFirstPass},
    {"flush", 0, Line::None, &kOriginal, nullptr},
    {"cmd 02", -4, Line::SetFailed, &kOriginal, &kFirstPass},
    {"cmd 03", -4, Line::SetFailed, &kOriginal, &kFirstPass},  // second pass
    {"close", 0, Line::None, &kOriginal, nullptr},
    {"open", -2, Line::None, &kOriginal, &kSecondPass},
    {"lock", -8, Line::None, &kOriginal, &kSecondPass},
    {"dismount", -8, Line::None, &kOriginal, &kSecondPass},
    {"write", -8, Line::None, &kOriginal, &kSecondPass},
    {"update", -8, Line::None, &kOriginal, &kSecondPass},
    {"geometry", -8, Line::None, &kOriginal, &kSecondPass},
    {"length", -8, Line::None, &kOriginal, &kSecondPass},
    {"layout", -8, Line::None, &kOriginal, &kSecondPass},
    {"update", -8, Line::None, &kOriginal, &kSecondPass},
    {"unlock", 0, Line::None, &kOriginal, nullptr},
    {"close", 0, Line::None, &kOriginal, nullptr},
    {"format fat32", -9, Line::None, &kOriginal, &kSecondPass},
    {"open", -2, Line::None, &kOriginal, &kSecondPass},
    {"flush", 0, Line::None, &kOriginal, nullptr},
    {"cmd 02", -4, Line::SetFailed, &kSecondPass, nullptr},  // the final restore itself
    {"cmd 03", -4, Line::SetFailed, &kSecondPass, nullptr},
    {"update", -4, Line::None, &kOriginal, nullptr},
    {"close", 0, Line::None, &kOriginal, nullptr},
};

TEST_F(VolumeFlowTest, CreateEncryptedPartitionFailureSweep) {
    ASSERT_EQ(create(), 0);
    std::vector<std::string> expected;
    for (const CreateStep& s : kCreateSteps) expected.push_back(s.step);
    ASSERT_THAT(journal->steps, ElementsAreArray(expected));
    EXPECT_EQ(table(), kOriginal);

    for (size_t k = 0; k < std::size(kCreateSteps); ++k) {
        const CreateStep& s = kCreateSteps[k];
        SCOPED_TRACE("step " + std::to_string(k) + " (" + s.step + ") refused");
        restart();
        journal->refuse = {k};
        EXPECT_EQ(create(), s.result);
        EXPECT_EQ(occurrences(os.out, kGetFailed), s.line == Line::GetFailed ? 1u : 0u);
        EXPECT_EQ(occurrences(os.out, kSetFailed), s.line == Line::SetFailed ? 1u : 0u);
        EXPECT_EQ(table(), *s.table);
        if (!s.inForce) continue;

        // The same failure with the restoring write refused too: the set-table
        // line, that write's code, and the table left as it was switched.
        const std::vector<std::string> steps = journal->steps;
        size_t restoring = k + 1;
        while (restoring < steps.size() && steps[restoring] != "cmd 03") ++restoring;
        ASSERT_LT(restoring, steps.size());
        restart();
        journal->refuse = {k, restoring};
        EXPECT_EQ(create(), -4);
        EXPECT_EQ(occurrences(os.out, kSetFailed), 1u);
        EXPECT_EQ(table(), *s.inForce);
    }
}

// A stop asked for at each pause of cmdCreateEncryptedPartition: the step in
// progress finishes, no later step begins, and the table is put back; the
// result is -11, or 0 once the second format has begun (the restore is the
// last step then). `locks` and `formats`: the layouts and formats that still
// begin after the request (the one in progress).
struct StopAt {
    uint32_t pause;  // the request comes with this pause (1 = first)
    int result;
    int locks;
    int formats;
};
const StopAt kStops[] = {
    {1, -11, 0, 0},  {2, -11, 1, 0}, {3, -11, 0, 0}, {4, -11, 0, 0},  {5, -11, 0, 0},  {6, -11, 0, 1},
    {7, -11, 0, 0},  {8, -11, 0, 0}, {9, -11, 0, 0}, {10, -11, 1, 0}, {11, -11, 0, 0}, {12, -11, 0, 0},
    {13, -11, 0, 0}, {14, 0, 0, 1},  {15, 0, 0, 0},  {16, 0, 0, 0},
};

class VolumeStopTest : public VolumeFlowTest {
protected:
    void TearDown() override {
        partition::stop::disarm();
        VolumeFlowTest::TearDown();
    }
    // Asks for a stop with the `pause`-th pause, noting where the steps stood then.
    void stopWithPause(uint32_t pause) {
        os.onSleep = [this, pause] {
            if (os.sleeps.size() == pause) {
                partition::stop::request();
                stoppedAt = journal->steps.size();
            }
        };
    }
    size_t count(const std::string& prefix, size_t from) const {
        size_t n = 0;
        for (size_t i = from; i < journal->steps.size(); ++i) n += journal->steps[i].rfind(prefix, 0) == 0;
        return n;
    }
    size_t stoppedAt = 0;
};

TEST_F(VolumeStopTest, CreateEncryptedPartitionStopsBetweenStepsAndRestoresTheTable) {
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(os.sleeps.size(), std::size(kStops));
    for (const StopAt& k : kStops) {
        SCOPED_TRACE("stop asked for with pause " + std::to_string(k.pause));
        restart();
        partition::stop::arm();
        stopWithPause(k.pause);
        EXPECT_EQ(create(), k.result);
        EXPECT_EQ(table(), kOriginal);
        EXPECT_EQ(count("lock", stoppedAt), static_cast<size_t>(k.locks));
        EXPECT_EQ(count("format", stoppedAt), static_cast<size_t>(k.formats));
        EXPECT_EQ(count("cmd 03", stoppedAt), 1u);  // the restore, and no switch
        EXPECT_EQ(std::count(lines().begin(), lines().end(), "volume: stopping on request\r\n"),
                  k.result == -11 ? 1 : 0);
    }
}

// Asked for before the flow: nothing is written. Without arming, a request
// changes nothing: the flow runs to its end.
TEST_F(VolumeStopTest, ARequestBeforeTheFlowChangesNothingAndNeedsArming) {
    partition::stop::request();
    EXPECT_EQ(create(), 0);
    restart();
    partition::stop::arm();
    partition::stop::request();
    EXPECT_EQ(create(), -11);
    EXPECT_EQ(count("cmd 03", 0), 0u);
    EXPECT_TRUE(formats.empty());
    EXPECT_EQ(table(), kOriginal);
    // Arming again forgets the request.
    restart();
    partition::stop::arm();
    EXPECT_EQ(create(), 0);
}

TEST_F(VolumeStopTest, FormatOrdinaryPartitionStopsBeforeItsLayoutOrItsFormat) {
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['F'] = path;
    for (uint32_t pause : {1u, 5u}) {  // before the layout; after it, before the format
        SCOPED_TRACE(pause);
        journal->steps.clear();
        formats.clear();
        os.sleeps.clear();
        partition::stop::arm();
        stopWithPause(pause);
        EXPECT_EQ(partition::formatOrdinaryPartition('F', partition::kFileSystemFat, "PLAIN"), -11);
        EXPECT_TRUE(formats.empty());
        EXPECT_EQ(count("write", 0), pause == 1 ? 0u : 1u);
    }
}

// An armed flow's format runs its helper programs out of the terminal's reach.
TEST_F(VolumeStopTest, AnArmedFlowAsksForAProcessGroupOfItsOwn) {
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_FALSE(formats[0].ownProcessGroup);
    restart();
    partition::stop::arm();
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_TRUE(formats[0].ownProcessGroup && formats[1].ownProcessGroup);
}

// A failed layout says which step failed and why, and whether the boot
// record was written already: -8 alone cannot tell a refused lock from a
// layout the system refused after the boot record changed.
TEST_F(VolumeFlowTest, AFailedLayoutNamesItsStepAndTheReason) {
    const struct {
        size_t step;  // index into kCreateSteps (the first pass)
        const char* line;
    } cases[] = {
        {9, "volume layout: locking the volume failed with error 5: "},
        {10, "volume layout: dismounting the volume failed with error 5: "},
        {11, "volume layout: writing the boot record failed with error 5: "},
        {12, "volume layout: the boot record was written; re-reading the disk failed with error 5: "},
        {13, "volume layout: the boot record was written; reading the geometry failed with error 5: "},
        {14, "volume layout: the boot record was written; reading the disk's length failed with error 5: "},
        {15, "volume layout: the boot record was written; setting the layout failed with error 5: "},
        {16, "volume layout: the boot record and the layout were written; re-reading the disk failed with error 5: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kCreateSteps[c.step].step);
        restart();
        journal->refuse = {c.step};
        EXPECT_EQ(create(), -8);
        std::vector<std::string> layoutLines;
        for (const std::string& line : lines()) {
            if (line.rfind("volume layout: ", 0) == 0) layoutLines.push_back(line);
        }
        ASSERT_EQ(layoutLines.size(), 1u);
        EXPECT_THAT(layoutLines[0], ::testing::StartsWith(c.line));
        EXPECT_EQ(table(), kOriginal);
    }
}

// cmdFormatOrdinaryPartition: the table is never written, whatever fails.
struct OrdinaryStep {
    const char* step;
    int result;
};
const OrdinaryStep kOrdinarySteps[] = {
    {"open", -2},     {"cmd 46", -4}, {"close", 0},   {"open", -8},     {"lock", -8},
    {"dismount", -8}, {"write", -8},  {"update", -8}, {"geometry", -8}, {"length", -8},
    {"layout", -8},   {"update", -8}, {"unlock", 0},  {"close", 0},     {"format fat", -9},
};

TEST_F(VolumeFlowTest, FormatOrdinaryPartitionFailureSweep) {
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['E'] = path;
    ASSERT_EQ(partition::formatOrdinaryPartition('E', partition::kFileSystemFat, "PLAIN"), 0);
    std::vector<std::string> expected;
    for (const OrdinaryStep& s : kOrdinarySteps) expected.push_back(s.step);
    ASSERT_THAT(journal->steps, ElementsAreArray(expected));

    for (size_t k = 0; k < std::size(kOrdinarySteps); ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + " (" + kOrdinarySteps[k].step + ") refused");
        restart();
        edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
        journal->refuse = {k};
        EXPECT_EQ(partition::formatOrdinaryPartition('E', partition::kFileSystemFat, "PLAIN"),
                  kOrdinarySteps[k].result);
        EXPECT_THAT(journal->steps, Not(::testing::Contains("cmd 03")));
        EXPECT_EQ(table(), kOriginal);
        if (k == 0) {
            EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n"));
        }
    }
}

// The unit's entry d: every entry before the unit's counts once, or twice
// with bit 0 of its second byte set; a pair that is not within the table is
// refused before the first table write.
TEST_F(VolumeFlowTest, TheUnitsEntryPairFollowsTheEntriesBeforeIt) {
    struct Case {
        int lun;
        std::string entries;  // second bytes, one entry per byte, first bytes 0xEi
        int d;                // -1: no pair within the table
    } cases[] = {
        {0, "0203", 0},  {1, "000203", 1}, {1, "01020304", 2}, {2, "0001020304", 3},       {2, "010102030405", 4},
        {1, "0102", -1}, {0, "02", -1},    {3, "000000", -1},  {1, "0002030405060708", 1}, {7, "0000000000000000", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("LUN " + std::to_string(c.lun) + ", entries " + c.entries);
        restart();
        // Device bytes, the count, then the entries: first bytes E0, E1, ...
        std::string original = "A55A01000000000000";
        original.push_back('0');
        original.push_back(static_cast<char>('0' + c.entries.size() / 2));
        for (size_t i = 0; i < c.entries.size(); i += 2) {
            original.push_back('E');
            original.push_back(static_cast<char>('0' + i / 2));
            original.append(c.entries, i, 2);
        }
        original.resize(52, '0');
        edit([&](emulator::Json& s) {
            s["partition"]["table"] = original;
            s["identity"]["lunIndex"] = c.lun;
        });

        const int result = create();
        EXPECT_EQ(table(), original);
        if (c.d < 0) {
            EXPECT_EQ(result, -10);
            EXPECT_THAT(journal->steps, Not(::testing::Contains("cmd 03")));
            EXPECT_TRUE(formats.empty());
            continue;
        }
        ASSERT_EQ(result, 0);
        ASSERT_EQ(tablesAtFormat.size(), 2u);
        std::string first = original, second = original;
        const size_t unit = 20 + 4 * c.d + 2;  // hex offset of entry d's second byte
        first.replace(unit, 2, "01");
        first.replace(unit + 4, 2, "20");
        second.replace(unit, 2, "21");
        second.replace(unit + 4, 2, "00");
        EXPECT_EQ(tablesAtFormat[0], first);
        EXPECT_EQ(tablesAtFormat[1], second);
    }
}

TEST_F(VolumeFlowTest, TheFirstPassIsAlwaysFatAndBothCarryTheLabel) {
    for (int fileSystem : {partition::kFileSystemFat, partition::kFileSystemFat32, partition::kFileSystemNtfs}) {
        restart();
        ASSERT_EQ(create(fileSystem, "Dati 1"), 0);
        ASSERT_EQ(formats.size(), 2u);
        EXPECT_EQ(formats[0].fileSystem, "fat");
        EXPECT_EQ(formats[1].fileSystem, partition::fileSystemName(fileSystem));
        for (const platform::FormatJob& job : formats) {
            EXPECT_EQ(job.volume, path);
            EXPECT_EQ(job.label, "Dati 1");
            EXPECT_TRUE(job.quick);
            EXPECT_EQ(job.clusterSize, 0u);
        }
    }
}

TEST_F(VolumeFlowTest, RefusedBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(emulator::Json&)> state;
        std::function<int()> call;
        int result;
        std::vector<std::string> steps;
    } cases[] = {
        {"create without flag bit 0",
         [](emulator::Json& s) { s["partition"]["flags"] = 0x0E; },
         [this] { return create(); },
         -10,
         {"open", "cmd 0D", "cmd 46", "close"}},
        {"create with a null label",
         [](emulator::Json&) {},
         [this] { return create(0, nullptr); },
         -3,
         {"open", "cmd 0D", "cmd 46", "close"}},
        {"create on a path that does not open",
         [](emulator::Json&) {},
         [] { return partition::createEncryptedPartition(nullptr, 0, "X"); },
         -2,
         {}},
        {"ordinary with a null label",
         [](emulator::Json&) {},
         [] { return partition::formatOrdinaryPartition('E', 0, nullptr); },
         -3,
         {}},
        {"ordinary with an unmapped letter",
         [](emulator::Json&) {},
         [] { return partition::formatOrdinaryPartition('Q', 0, "X"); },
         -2,
         {"open"}},
    };
    for (uint8_t flags : {0x01, 0x02, 0x04, 0x08, 0x0F}) {
        restart();
        edit([&](emulator::Json& s) { s["partition"]["flags"] = flags; });
        os.drives['E'] = path;
        SCOPED_TRACE("ordinary with flags " + std::to_string(flags));
        EXPECT_EQ(partition::formatOrdinaryPartition('E', 0, "X"), -10);
        EXPECT_THAT(journal->steps, ElementsAre("open", "cmd 46", "close"));
        EXPECT_EQ(volumeBytes(0, 512), std::vector<uint8_t>(512, 0));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        edit(c.state);
        os.drives['E'] = path;
        os.drives['Q'] = "";
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(journal->steps, c.steps);
        EXPECT_EQ(table(), kOriginal);
        EXPECT_TRUE(formats.empty());
    }
}

// The virtual device's own refusals: its lock and dismount switches and
// fault rules on the volume requests.
TEST_F(VolumeFlowTest, TheVirtualVolumeRefusesAsItsStateSays) {
    struct Case {
        const char* name;
        std::function<void(emulator::Json&)> state;
        std::string lastStep;  // the refused request, followed by the restore
    } cases[] = {
        {"refuseLock", [](emulator::Json& s) { s["volume"]["refuseLock"] = true; }, "lock"},
        {"refuseDismount", [](emulator::Json& s) { s["volume"]["refuseDismount"] = true; }, "dismount"},
        {"a set-layout fault",
         [](emulator::Json& s) {
             s["faults"] = emulator::Json::array({{{"disk", "set-layout"}}});
         },
         "layout"},
        {"a write fault",
         [](emulator::Json& s) {
             s["faults"] = emulator::Json::array({{{"disk", "write"}, {"action", "system"}}});
         },
         "write"},
        {"a volume too small for its layout",
         [](emulator::Json& s) {
             s["volume"]["sectors"] = 4096;
             s["volume"]["heads"] = 1;
             s["volume"]["sectorsPerTrack"] = 1;
         },
         ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        edit([](emulator::Json& s) {
            s["volume"] = emulator::Json::object();
            s["faults"] = emulator::Json::array();
        });
        edit(c.state);
        const int result = create();
        if (c.lastStep.empty()) {
            // 4096 one-sector cylinders: the partition stops at the volume's end.
            EXPECT_EQ(result, 0);
            const std::vector<uint8_t> mbr = volumeBytes(0, 512);
            EXPECT_EQ(mbr[446 + 12] | mbr[446 + 13] << 8, 4096 - 128);
            continue;
        }
        EXPECT_EQ(result, -8);
        EXPECT_EQ(table(), kOriginal);
        const auto refused = std::find(journal->steps.begin(), journal->steps.end(), c.lastStep);
        ASSERT_NE(refused, journal->steps.end());
        EXPECT_THAT(std::vector<std::string>(refused + 1, journal->steps.end()),
                    Not(::testing::Contains("format fat")));
    }
}

TEST_F(VolumeFlowTest, PausesComeInOrder) {
    ASSERT_EQ(create(), 0);
    EXPECT_THAT(os.sleeps, ElementsAre(1000, 500, 1000, 3000, 2000, 1000, 1000, 2000,  // first pass
                                       2000, 500, 1000, 3000, 2000, 1000, 1000,        // second pass
                                       1000));                                         // restore
    EXPECT_EQ(occurrences(os.out, kGeometryLine), 2u);

    restart();
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['E'] = path;
    ASSERT_EQ(partition::formatOrdinaryPartition('E', 0, "X"), 0);
    EXPECT_THAT(os.sleeps, ElementsAre(2000, 500, 1000, 3000, 2000, 1000, 1000));

    // The virtual device scales its pauses.
    restart();
    edit([](emulator::Json& s) { s["settings"]["pauseScale"] = 0.5; });
    ASSERT_EQ(create(), 0);
    EXPECT_THAT(os.sleeps,
                ElementsAre(500, 250, 500, 1500, 1000, 500, 500, 1000, 1000, 250, 500, 1500, 1000, 500, 500, 500));
}

TEST_F(VolumeFlowTest, PhasesAreTracedAsTheyStart) {
    ASSERT_EQ(create(partition::kFileSystemNtfs), 0);
    std::vector<std::string> phases;  // other lines may come with the opens (a virtual device's warnings)
    for (const std::string& line : lines()) {
        if (line.rfind("volume: ", 0) == 0) phases.push_back(line);
    }
    EXPECT_THAT(phases, ElementsAre("volume: switching the partition table for the first pass\r\n",
                                    "volume: writing the boot record and layout\r\n", "volume: formatting fat\r\n",
                                    "volume: switching the partition table for the second pass\r\n",
                                    "volume: writing the boot record and layout\r\n", "volume: formatting ntfs\r\n",
                                    "volume: restoring the partition table\r\n"));
}

// Records the boot record written and the layout sent.
class RecordingLink : public StepLink {
public:
    using StepLink::StepLink;
    static inline std::vector<std::vector<uint8_t>> writes;
    static inline std::vector<platform::PartitionLayout> layouts;
    bool write(const uint8_t* data, uint32_t length) override {
        writes.emplace_back(data, data + length);
        return StepLink::write(data, length);
    }
    bool setLayout(const platform::PartitionLayout& layout) override {
        layouts.push_back(layout);
        return StepLink::setLayout(layout);
    }
};

TEST_F(VolumeFlowTest, BootRecordAndLayoutCarryTheSameSignature) {
    RecordingLink::writes.clear();
    RecordingLink::layouts.clear();
    os.opener = [this](const char* p) -> std::unique_ptr<platform::Link> {
        return std::make_unique<RecordingLink>(platform::systemServices().open(p), journal);
    };
    os.now = 0x1234ABCD5678EF01ull;  // the signature is the clock's low 32 bits
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(RecordingLink::writes.size(), 2u);
    ASSERT_EQ(RecordingLink::layouts.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t>& record = RecordingLink::writes[i];
        ASSERT_EQ(record.size(), 512u);
        EXPECT_THAT(std::vector<uint8_t>(record.begin() + 440, record.begin() + 444),
                    ElementsAre(0x01, 0xEF, 0x78, 0x56));
        EXPECT_EQ(RecordingLink::layouts[i].signature, 0x5678EF01u);
        EXPECT_THAT(std::vector<uint8_t>(record.begin(), record.begin() + 440), ElementsAreArray(partition::kBootCode));
        EXPECT_EQ(std::vector<uint8_t>(record.begin() + 444, record.begin() + 510), std::vector<uint8_t>(66, 0));
        EXPECT_EQ(record[510], 0x55);
        EXPECT_EQ(record[511], 0xAA);
    }
    // The volume's boot record: the code, the signature and the partition the layout made.
    const std::vector<uint8_t> mbr = volumeBytes(0, 512);
    EXPECT_THAT(std::vector<uint8_t>(mbr.begin() + 440, mbr.begin() + 444), ElementsAre(0x01, 0xEF, 0x78, 0x56));
    EXPECT_EQ(mbr[446 + 4], 0x07);
}

TEST_F(VolumeFlowTest, BootRecordWriteIsRetriedOnAWrongDiskOnly) {
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['E'] = path;
    struct Case {
        int refusals;
        bool wrongDisk;
        int result;
        int retries;
    } cases[] = {{1, true, 0, 1}, {10, true, 0, 10}, {11, true, -8, 10}, {1, false, -8, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.refusals) + (c.wrongDisk ? " wrong-disk refusals" : " other refusal"));
        restart();
        edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
        // Steps: open, cmd 46, close, open, lock, dismount, then the writes.
        for (int i = 0; i < c.refusals; ++i) journal->refuse.insert(6 + i);
        journal->error = c.wrongDisk ? os.wrongDiskError() : 5;
        EXPECT_EQ(partition::formatOrdinaryPartition('E', 0, "X"), c.result);
        const auto writes = std::count(journal->steps.begin(), journal->steps.end(), "write");
        EXPECT_EQ(writes, c.retries + 1);
        std::vector<uint32_t> expected = {2000, 500, 1000};
        expected.insert(expected.end(), static_cast<size_t>(c.retries), 1000);
        if (c.result == 0) expected.insert(expected.end(), {3000, 2000, 1000, 1000});
        EXPECT_EQ(os.sleeps, expected);
        if (c.result != 0) {
            EXPECT_EQ(journal->steps.at(6 + static_cast<size_t>(c.retries) + 1), "unlock");
            EXPECT_THAT(journal->steps, Not(::testing::Contains("update")));
        }
    }
}

TEST_F(VolumeFlowTest, NoGeometryMeansNoLayout) {
    edit([](emulator::Json& s) { s["partition"]["flags"] = 0; });
    os.drives['E'] = path;
    journal->refuse = {8};  // open, cmd 46, close, open, lock, dismount, write, update, geometry
    EXPECT_EQ(partition::formatOrdinaryPartition('E', 0, "X"), -8);
    EXPECT_THAT(journal->steps, ElementsAre("open", "cmd 46", "close", "open", "lock", "dismount", "write", "update",
                                            "geometry", "unlock", "close"));
    EXPECT_EQ(occurrences(os.out, kGeometryLine), 0u);
}

TEST(VolumeBootCode, ShowsItsThreeMessages) {
    const std::string code(reinterpret_cast<const char*>(partition::kBootCode), sizeof partition::kBootCode);
    for (const char* message :
         {"Invalid partition table", "Error loading operating system", "Missing operating system"}) {
        EXPECT_NE(code.find(std::string(message) + '\0'), std::string::npos) << message;
    }
    EXPECT_EQ(partition::kBootCode[0], 0xFA);  // cli: it starts by setting up its stack
}

// The layout from the geometry and the disk's length: one partition from
// sector 128 that ends within the disk.
TEST(VolumeLayout, PartitionEndsWithinTheDisk) {
    struct Case {
        platform::DiskGeometry geometry;
        uint64_t diskLength;
        uint64_t start, length;
    } cases[] = {
        // 255 x 63 geometry of 64 MiB: 8 cylinders, less than the disk after the start.
        {{8, 255, 63, 512}, 64ull << 20, 65536, 8ull * 255 * 63 * 512},
        // The geometry covers the whole disk: the partition stops at its end.
        {{64, 64, 32, 512}, 64ull << 20, 65536, (64ull << 20) - 65536},
        // 4096-byte sectors: the start is 128 of them.
        {{10, 255, 63, 4096}, 6ull << 30, 128ull * 4096, 10ull * 255 * 63 * 4096},
        {{1024, 255, 63, 512}, 1024ull * 255 * 63 * 512, 65536, 1024ull * 255 * 63 * 512 - 65536},
    };
    for (const Case& c : cases) {
        platform::PartitionLayout layout;
        ASSERT_TRUE(partition::buildLayout(c.geometry, c.diskLength, 0xCAFE, layout));
        EXPECT_EQ(layout.startingOffset, c.start);
        EXPECT_EQ(layout.length, c.length);
        EXPECT_LE(layout.startingOffset + layout.length, c.diskLength);
        EXPECT_EQ(layout.hiddenSectors, c.geometry.sectorsPerTrack);
        EXPECT_EQ(layout.signature, 0xCAFEu);
        EXPECT_EQ(layout.number, 1u);
        EXPECT_EQ(layout.type, 0x07);
        EXPECT_FALSE(layout.bootIndicator);
        EXPECT_TRUE(layout.recognized);
        EXPECT_TRUE(layout.rewrite);
    }
    platform::PartitionLayout layout;
    EXPECT_FALSE(partition::buildLayout({8, 255, 63, 512}, 65536, 1, layout));  // nothing after the start
    EXPECT_FALSE(partition::buildLayout({8, 0, 63, 512}, 64ull << 20, 1, layout));
    EXPECT_FALSE(partition::buildLayout({0, 255, 63, 512}, 64ull << 20, 1, layout));
}

TEST(VolumeFormat, TheCompletionReportDecides) {
    TestServices os;
    using Service = std::function<bool(const platform::FormatJob&, const platform::FormatReport&)>;
    const uint8_t ok = 1, no = 0;
    struct Case {
        const char* name;
        int fileSystem;
        const char* label;
        Service service;
        int result;
        int calls;
        std::vector<uint32_t> sleeps;  // a pause when the service is ready and one in every report
    } cases[] = {
        {"success",
         1,
         "L",
         [&](const platform::FormatJob& job, const platform::FormatReport& r) {
             job.ready();
             r(0, 10, nullptr);
             r(0, 50, nullptr);
             r(platform::kFormatDone, 0, &ok);
             return true;
         },
         0,
         1,
         {1000, 1000, 1000, 1000}},
        {"failure",
         1,
         "L",
         [&](const platform::FormatJob& job, const platform::FormatReport& r) {
             job.ready();
             r(platform::kFormatDone, 0, &no);
             return true;
         },
         -2,
         1,
         {1000, 1000}},
        {"no completion report",
         1,
         "L",
         [](const platform::FormatJob& job, const platform::FormatReport& r) {
             job.ready();
             r(0, 5, nullptr);
             return true;
         },
         -2,
         1,
         {1000, 1000}},
        {"no format service",
         1,
         "L",
         [](const platform::FormatJob&, const platform::FormatReport&) { return false; },
         -1,
         1,
         {}},
        {"unknown file system", 3, "L", nullptr, -1, 0, {}},
        {"null label", 0, nullptr, nullptr, -1, 0, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        os.sleeps.clear();
        os.formatter = [&](const platform::FormatJob& job, const platform::FormatReport& report) {
            ++calls;
            return c.service(job, report);
        };
        EXPECT_EQ(partition::runFormat(c.fileSystem, "virtual:/nowhere", c.label, partition::Pace{}), c.result);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(os.sleeps, c.sleeps);
    }
}

// The recording clock for several threads at once.
class SharedClock : public TestServices {
public:
    void sleep(uint32_t milliseconds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        TestServices::sleep(milliseconds);
    }

private:
    std::mutex mutex_;
};

// Formats of one process wait for each other: each sees its own completion report.
TEST(VolumeFormat, OverlappingFormatsAreSerialised) {
    SharedClock os;
    std::atomic<int> active{0}, most{0};
    os.formatter = [&](const platform::FormatJob& job, const platform::FormatReport& report) {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        const uint8_t outcome = job.label == "ok" ? 1 : 0;
        report(platform::kFormatDone, 0, &outcome);
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        --active;
        return true;
    };
    constexpr int kThreads = 8, kRounds = 25;
    std::barrier start(kThreads);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRounds; ++i) {
                const bool ok = (t + i) % 2 == 0;
                if (partition::runFormat(0, "X:", ok ? "ok" : "no", partition::Pace{}) != (ok ? 0 : -2)) ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace udisk::test
