// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "partition/iso_write.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using WriteFn = int (*)(DeviceHandle, const char*, ProgressCallback, int);

// Runs the two image writers, partition::writeIso and partition::writeRestoreIso, and checks their
// return code, the requests sent, the progress calls and the log lines. IsoWriteTest records
// requests on a scripted device and steers file errors through os.images; images above 2 GiB go to
// a link that counts chunks without storing them. IsoWriteDeviceTest writes to the virtual device
// and compares the area files byte by byte. The recorded progress is static, so a test that writes
// repeatedly has to reset it before the next write.
struct Target {
    const char* name;
    WriteFn write;
    uint8_t sub;
    bool checksPartition;
};

// The name is more than a label for failure messages: OnlyRegularFilesAreImages expects the log
// line to begin with it, so it has to match the text the writer logs.
const Target kTargets[] = {
    {"cmdWriteISO", partition::writeIso, 0x04, true},
    {"cmdWriteRestoreISO", partition::writeRestoreIso, 0x4A, false},
};

// What the progress callback was called with, and when it says stop.
struct Call {
    // The order follows the callback's parameters, so {5, 65536, 196608} reads as one call. Counts
    // from 2^31 up turn negative in an int and have to be cast to uint32_t before they are
    // compared.
    int user, written, total;
    bool operator==(const Call&) const = default;
};
// The callback receives no object of the test's own, just an int, so what it saw is kept in
// function-local statics. They outlive a single test, which is why SetUp and restartWrite both
// reset them.
struct Progress {
    static std::vector<Call>& calls() {
        static std::vector<Call> c;
        return c;
    }
    // With 0 the write is never stopped, because record() compares after adding its call and the
    // number of calls is then at least 1.
    static int& stopAt() {  // the call (1 = first) that answers `answer` instead of 1
        static int n = 0;
        return n;
    }
    static int& answer() {
        static int a = 0;
        return a;
    }
    static void reset() {
        calls().clear();
        stopAt() = 0;
        answer() = 0;
    }
    // The call is stored before the comparison, so calls().size() is the number of the current
    // call, counted from 1. With stopAt() at 1 the very first call gets answer() and is still
    // recorded.
    static int UDISK_CALL record(int user, int written, int total) {
        calls().push_back({user, written, total});
        return static_cast<int>(calls().size()) == stopAt() ? answer() : 1;
    }
};

// GoogleTest uses this operator to print a call readably when two lists of calls differ.
std::ostream& operator<<(std::ostream& out, const Call& c) {
    return out << "(" << c.user << ", " << c.written << ", " << c.total << ")";
}

// Image bytes that are never zero and differ from chunk to chunk at the same offset.
uint8_t imageByte(size_t i) { return static_cast<uint8_t>((i * 31 + i / 65536 * 17) % 255 + 1); }

class IsoWriteTest : public ScriptedDeviceTest {
protected:
    void SetUp() override {
        Progress::reset();
        // The partition flags answer `flags`; every other request succeeds.
        dev.record->fallback = [this](const Sent& s) { return s.sub() == 0x46 ? Reply{{flags}} : Reply{}; };
    }

    // Writes an image file of `size` bytes of imageByte() and returns its path.
    std::string image(size_t size, const std::string& name = "image.iso") {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = imageByte(i);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is returned. Opening it also truncates an older file of the
        // same name, so a second call restores an image that a test has shortened.
        std::ofstream(dir.file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
        return dir.file(name);
    }

    // The chunk requests sent (the partition query left out).
    std::vector<Sent> chunks() const {
        // Leaving out 0x46 makes the counts the same for both writers, since writeIso sends that
        // query before its chunks and writeRestoreIso does not.
        std::vector<Sent> out;
        for (const Sent& s : dev.sent()) {
            if (s.sub() != 0x46) out.push_back(s);
        }
        return out;
    }

    // Needed between writes inside one test, since SetUp runs once per test. The new ImageSeam
    // drops the open, close and read counters together with any refusals arranged before. The
    // files in dir and the value of flags stay, so a test sets stopAt(), refusals or flags after
    // this call.
    void restartWrite() {
        restart();
        Progress::reset();
        os.images = ImageSeam{};
    }

    TempDir dir;
    // Bit 0x02 is the one writeIso needs. The default 0x03 has it, so a write goes through unless
    // a test changes the value.
    uint8_t flags = 0x03;
};

// The sizes sit around the chunk boundary. 131072 bytes are exactly two chunks and must not cause
// an empty third one, 131073 bytes need a third chunk for a single byte, and an empty image
// succeeds without a chunk or a progress call.
TEST_F(IsoWriteTest, ImageSizesGiveTheirChunksAndProgress) {
    struct Case {
        size_t size;
        // Start sector of each chunk: a chunk of 65536 bytes covers 128 sectors of 512 bytes, so
        // chunk 2 starts at sector 256.
        std::vector<uint32_t> sectors;
        // Running totals of image bytes, not of bytes sent: the last one stops at the image size,
        // 131073, although three full chunks make 196608.
        std::vector<int> written;
    } cases[] = {
        {1, {0}, {1}},
        {131072, {0, 128}, {65536, 131072}},
        {131073, {0, 128, 256}, {65536, 131072, 131073}},
        {0, {}, {}},
    };
    for (const Target& t : kTargets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(c.size) + " bytes");
            restartWrite();
            const std::string path = image(c.size);
            ASSERT_EQ(t.write(dev.handle, path.c_str(), Progress::record, -77), 0);

            std::vector<Sent> sent = chunks();
            // An ASSERT, because the loop below uses the same index for sent and c.sectors.
            ASSERT_EQ(sent.size(), c.sectors.size());
            for (size_t k = 0; k < sent.size(); ++k) {
                const Sent& s = sent[k];
                const uint32_t sector = c.sectors[k];
                // The sector is little-endian in CDB bytes 4 to 7: sector 256 is sent as 0x00,
                // 0x01, 0x00, 0x00. The shift binds tighter than &, so sector >> 8 & 0xFF picks
                // the second byte.
                EXPECT_THAT(std::vector<uint8_t>(s.cdb, s.cdb + 16),
                            ElementsAre(0xFC, t.sub, 0, 0, sector & 0xFF, sector >> 8 & 0xFF, sector >> 16 & 0xFF,
                                        sector >> 24, 0, 0, 0, 0, 0, 0, 0, 0));
                EXPECT_EQ(s.direction, protocol::Direction::ToDevice);
                EXPECT_FALSE(s.buffered);
                // Even the image of one byte is sent as a full chunk.
                EXPECT_EQ(s.length, 65536u);
                // The image's bytes at their place in the image, then zeros:
                // nothing of the previous chunk is left in the last one.
                std::vector<uint8_t> expected(65536, 0);
                // For 131073 bytes and k = 2 only i = 0 passes the second condition, so the
                // expected chunk is one image byte followed by 65535 zeros.
                for (size_t i = 0; i < 65536 && k * 65536 + i < c.size; ++i) expected[i] = imageByte(k * 65536 + i);
                EXPECT_TRUE(s.data == expected) << "chunk " << k;
            }
            std::vector<Call> expected;
            // The user value is negative to show that it comes back with its sign, and the total
            // is the whole image size in every call.
            for (int w : c.written) expected.push_back({-77, w, static_cast<int>(c.size)});
            EXPECT_EQ(Progress::calls(), expected);
            EXPECT_EQ(os.images.opens, 1);
            EXPECT_EQ(os.images.closes, 1);
            EXPECT_THAT(lines(), IsEmpty());
        }
    }
}

// Ten bytes make one chunk, so writeIso sends exactly two requests, the query and the chunk, and
// their order can be checked by index.
TEST_F(IsoWriteTest, OnlyTheCdromWriteAsksForThePartitionFirst) {
    const std::string path = image(10);
    ASSERT_EQ(partition::writeIso(dev.handle, path.c_str(), nullptr, 0), 0);
    ASSERT_EQ(dev.sent().size(), 2u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x46);
    EXPECT_TRUE(dev.sent()[0].buffered);
    EXPECT_EQ(dev.sent()[0].length, 4u);
    EXPECT_EQ(dev.sent()[1].sub(), 0x04);

    // The image lies in dir, which restartWrite leaves alone, so the same path is written again.
    restartWrite();
    flags = 0;  // the restore area needs no partition
    ASSERT_EQ(partition::writeRestoreIso(dev.handle, path.c_str(), nullptr, 0), 0);
    ASSERT_EQ(dev.sent().size(), 1u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x4A);
}

// Of the three values, 0xFD has every bit set except 0x02, which shows that this one bit decides
// and the others do not help. The single request seen is the query itself.
TEST_F(IsoWriteTest, TheCdromWriteNeedsTheCdromPartitionBeforeTheFileIsOpened) {
    const std::string path = image(100);
    for (uint8_t value : {0x00, 0x01, 0xFD}) {
        SCOPED_TRACE(static_cast<int>(value));
        restartWrite();
        flags = value;
        EXPECT_EQ(partition::writeIso(dev.handle, path.c_str(), Progress::record, 0), -10);
        EXPECT_EQ(os.images.opens, 0);
        EXPECT_EQ(dev.sent().size(), 1u);
    }
    // A failed partition query is returned as it came.
    restartWrite();
    // The queued reply is taken by the partition query, the first request of the write. Its status
    // 2 has to come back as -4; a result of -10 would mean that the failed query was read as a
    // missing partition.
    dev.reply({}, 2);
    EXPECT_EQ(partition::writeIso(dev.handle, path.c_str(), Progress::record, 0), -4);
    EXPECT_EQ(os.images.opens, 0);
    EXPECT_THAT(lines(), ElementsAre("IO_in ScsiStatus 2\r\n"));
}

// The writers have to check the handle themselves, before calling isoBurn: that function logs a
// line for a bad handle, as ChunkSenderRefusals shows, while the writers are expected to log
// nothing.
TEST_F(IsoWriteTest, InvalidHandleIsRefusedSilentlyBeforeAnything) {
    const std::string path = image(100);
    for (const Target& t : kTargets) {
        EXPECT_EQ(t.write(UDISK_INVALID_HANDLE, path.c_str(), Progress::record, 0), -2) << t.name;
    }
    EXPECT_EQ(os.images.opens, 0);
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_THAT(Progress::calls(), IsEmpty());
}

// Only 1 means go on. The answers 2 and -1 are there because a plain test for nonzero would let
// them pass.
TEST_F(IsoWriteTest, ACallbackAnswerOtherThanOneStopsTheWrite) {
    const std::string path = image(3 * 65536);
    for (const Target& t : kTargets) {
        for (int answer : {0, 2, -1}) {
            SCOPED_TRACE(std::string(t.name) + " answer " + std::to_string(answer));
            restartWrite();
            // Set after restartWrite, which would put it back to 0.
            Progress::stopAt() = 1;
            Progress::answer() = answer;
            EXPECT_EQ(t.write(dev.handle, path.c_str(), Progress::record, 5), -11);
            // The callback is asked after its chunk has gone out, so stopping at the first call
            // still leaves one chunk on the device and one recorded call of 65536 out of 196608
            // bytes.
            EXPECT_EQ(chunks().size(), 1u);
            EXPECT_EQ(Progress::calls(), (std::vector<Call>{{5, 65536, 3 * 65536}}));
            EXPECT_EQ(os.images.open(), 0) << "file left open";
        }
    }
}

// A null callback is allowed and counts as consent to go on: 131073 bytes still give three chunks.
TEST_F(IsoWriteTest, AWriteWithoutCallbackSendsEveryChunk) {
    const std::string path = image(2 * 65536 + 1);
    for (const Target& t : kTargets) {
        restartWrite();
        EXPECT_EQ(t.write(dev.handle, path.c_str(), nullptr, 0), 0) << t.name;
        EXPECT_EQ(chunks().size(), 3u) << t.name;
    }
}

TEST_F(IsoWriteTest, ImageFileRefusalsGiveMinusSevenWithTheFileClosed) {
    const std::string path = image(3 * 65536);
    struct Case {
        const char* name;
        // Receives the seam as an argument because restartWrite replaces os.images for each case;
        // the settings have to go into the new one.
        std::function<void(ImageSeam&)> arrange;
        // Chunks that went out before the failure. Each of them was also reported, so the same
        // number is expected of progress calls: a refused third read leaves two of both.
        size_t chunksSent;
        // Just the start of the line is compared, since the text after "error 2: " comes from the
        // system and can differ.
        std::string line;  // for cmdWriteISO
    } cases[] = {
        {"missing file", [](ImageSeam&) {}, 0, "cmdWriteISO open image failed with error 2: "},
        {"open refused", [](ImageSeam& s) { s.refuseOpen = 13; }, 0, "cmdWriteISO open image failed with error 13: "},
        {"size refused", [](ImageSeam& s) { s.refuseSize = 5; }, 0, "cmdWriteISO size image failed with error 5: "},
        {"first read refused", [](ImageSeam& s) { s.refuseRead = 1; }, 0,
         "cmdWriteISO read image failed with error 5: "},
        {"third read refused", [](ImageSeam& s) { s.refuseRead = 3; }, 2,
         "cmdWriteISO read image failed with error 5: "},
        {"shrank inside the second chunk",
         [&](ImageSeam& s) {
             // n is the number of the read about to happen. Shrinking the file before the second
             // read means the size was already taken as 196608, while that read finds 10 bytes and
             // the data ends at 65536 + 10 = 65546. Such a short read must be an error and not be
             // padded with zeros like a genuine last chunk.
             s.beforeRead = [&](int n) {
                 if (n == 2) std::filesystem::resize_file(path, 65536 + 10);
             };
         },
         1, "cmdWriteISO image file ended at byte 65546 of 196608\r\n"},
        {"shrank to the first chunk",
         [&](ImageSeam& s) {
             // Here the second read finds no bytes at all, so the end is reported exactly at the
             // chunk boundary.
             s.beforeRead = [&](int n) {
                 if (n == 2) std::filesystem::resize_file(path, 65536);
             };
         },
         1, "cmdWriteISO image file ended at byte 65536 of 196608\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartWrite();
        // Brings the image back to its full length, since an earlier case may have shortened it.
        image(3 * 65536);
        c.arrange(os.images);
        // The first case arranges nothing in the seam; its error 2 comes from opening a path that
        // really does not exist.
        const std::string file = std::string(c.name) == "missing file" ? dir.file("absent.iso") : path;
        EXPECT_EQ(partition::writeIso(dev.handle, file.c_str(), Progress::record, 0), -7);
        EXPECT_EQ(chunks().size(), c.chunksSent);
        EXPECT_EQ(Progress::calls().size(), c.chunksSent);
        EXPECT_EQ(os.images.open(), 0) << "file left open";
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0].substr(0, c.line.size()), c.line);
    }
}

// A FIFO, /dev/zero or /proc/self/maps once gave "wrote 0 bytes" (a size of
// 0) and success; a FIFO without a writer blocked the write for ever.
TEST_F(IsoWriteTest, OnlyRegularFilesAreImages) {
    struct Case {
        std::string path;
        std::string kind;
    };
    // Filled at run time because the paths depend on the platform and on the temporary directory.
    std::vector<Case> cases;
#ifndef _WIN32
    cases.push_back({dir.path(), "a directory"});  // (Windows opens no directory as a file at all)
    const std::string fifo = dir.file("image.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it for reading would wait for one
    cases.push_back({fifo, "a FIFO"});
    cases.push_back({"/dev/zero", "a character device"});
    // Files under /proc have the mode of a regular file but report a size of 0, so checking the
    // mode alone would let this one through as an empty image.
    cases.push_back({"/proc/self/maps", "a file of the proc file system"});
#else
    cases.push_back({"NUL", "a character device"});
#endif
    for (const Target& t : kTargets) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(t.name) + " " + c.path);
            restartWrite();
            EXPECT_EQ(t.write(dev.handle, c.path.c_str(), Progress::record, 0), -7);
            EXPECT_THAT(chunks(), IsEmpty());
            // The file may have been opened to find out its kind, so the test demands no reads and
            // no file left open, and makes no claim about opens.
            EXPECT_EQ(os.images.reads, 0);
            EXPECT_EQ(os.images.open(), 0) << "file left open";
            EXPECT_THAT(lines(), ElementsAre(std::string(t.name) + " image is " + c.kind + ", not a regular file\r\n"));
        }
    }
}

// 0x100000000 is one byte more than the largest image accepted. Cut to 32 bits it would be 0, an
// empty image that succeeds, and 0x100010001 would become 65537, a believable image of two chunks.
// Both therefore show that the size is checked at its full width.
TEST_F(IsoWriteTest, ImagesOfFourGibOrMoreAreRefusedUnread) {
    const std::string path = dir.file("huge.iso");
    std::ofstream(path, std::ios::binary).close();
    for (uint64_t size : {0x100000000ull, 0x100010001ull}) {
        for (const Target& t : kTargets) {
            SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(size) + " bytes");
            restartWrite();
            std::filesystem::resize_file(path, size);  // sparse: nothing is stored
            EXPECT_EQ(t.write(dev.handle, path.c_str(), Progress::record, 0), -6);
            EXPECT_THAT(chunks(), IsEmpty());
            EXPECT_EQ(os.images.reads, 0);
            EXPECT_EQ(os.images.open(), 0);
        }
    }
}

// The values of k cover the first, a middle and the last of the four chunks, each failing once by
// SCSI status and once by a refused request.
TEST_F(IsoWriteTest, DeviceFailureAtChunkKEndsTheWriteThere) {
    const std::string path = image(4 * 65536);
    for (const Target& t : kTargets) {
        for (int k : {1, 3, 4}) {
            for (bool refused : {false, true}) {
                SCOPED_TRACE(std::string(t.name) + " chunk " + std::to_string(k) + (refused ? " refused" : " status"));
                restartWrite();
                int chunk = 0;
                // This replaces the fallback from SetUp, so it has to answer the partition query
                // too; without that writeIso would not get as far as a chunk. The query returns
                // before ++chunk and is not counted.
                dev.record->fallback = [&](const Sent& s) {
                    if (s.sub() == 0x46) return Reply{{flags}};
                    return ++chunk == k ? Reply{{}, static_cast<uint8_t>(refused ? 0 : 2), refused, 31} : Reply{};
                };
                EXPECT_EQ(t.write(dev.handle, path.c_str(), Progress::record, 0), -4);
                EXPECT_EQ(chunks().size(), static_cast<size_t>(k));
                // A failed chunk is not reported: failure at chunk 3 leaves three requests but two
                // progress calls.
                EXPECT_EQ(Progress::calls().size(), static_cast<size_t>(k - 1));
                EXPECT_EQ(os.images.open(), 0);
                ASSERT_EQ(lines().size(), 2u);
                // Both texts are 16 characters long, enough to tell a refused request from a bad
                // SCSI status without depending on the rest of the line.
                EXPECT_EQ(lines()[0].substr(0, 16), refused ? "IO_out_d DeviceI" : "IO_out_d ScsiSta");
                EXPECT_EQ(lines()[1], "cmdISOBurn IO_out_d failed\r\n");
            }
        }
    }
}

TEST_F(IsoWriteTest, ChunkSenderRefusals) {
    // isoBurn takes no length and sends 65536 bytes, so its caller has to supply a buffer of at
    // least that size.
    std::vector<uint8_t> chunk(65536, 1);
    EXPECT_EQ(partition::isoBurn(UDISK_INVALID_HANDLE, protocol::Sub::WriteISOChunk, 0, chunk.data()), -2);
    EXPECT_EQ(partition::isoBurn(dev.handle, protocol::Sub::WriteISOChunk, 0, nullptr), -3);
    dev.reply({}, 2);
    EXPECT_EQ(partition::isoBurn(dev.handle, protocol::Sub::WriteRestoreISOChunk, 128, chunk.data()), -4);
    EXPECT_THAT(lines(), ElementsAre("INVALID device HANDLE \r\n", "data buf is NULL\r\n", "IO_out_d ScsiStatus 2\r\n",
                                     "cmdISOBurn IO_out_d failed\r\n"));
    // The two refused calls sent nothing, so the only request is the third call's, carrying the
    // sub-command it was given.
    ASSERT_EQ(dev.sent().size(), 1u);
    EXPECT_EQ(dev.sent()[0].sub(), 0x4A);
}

// A link that only counts chunks: images of gigabytes without keeping their data.
class ChunkCounter : public platform::Link {
public:
    // Kept apart from the link because the link is handed over to the transport; through the
    // shared pointer the test can still read the counts after closeDevice.
    struct Record {
        uint64_t chunks = 0;
        uint32_t nextSector = 0;
        bool inOrder = true;
    };
    explicit ChunkCounter(std::shared_ptr<Record> r) : r_(std::move(r)) {}
    bool execute(platform::ScsiRequest& request) override {
        if (request.cdb[1] == 0x46) {
            // Sets just the bit that writeIso looks for, so the write goes on to its chunks.
            request.data[0] = 0x02;
            return true;
        }
        const uint32_t sector = protocol::readLe<uint32_t>(request.cdb + 4);
        // Once false, inOrder stays false, so one check at the end covers tens of thousands of
        // chunks.
        r_->inOrder = r_->inOrder && sector == r_->nextSector && request.length == 65536;
        r_->nextSector = sector + 128;
        ++r_->chunks;
        return true;
    }
    bool flush() override { return true; }
    bool disk(platform::DiskRequest) override { return true; }
    bool close() override { return true; }

private:
    std::shared_ptr<Record> r_;
};

// The callback's int cannot hold counts from 2^31 up as positive numbers, but the same 32 bits
// read as unsigned are right. 0x80000001 bytes are 32768 full chunks and one byte, hence 32769
// chunks; 0xFFFFFFFF bytes are 65535 full chunks and a last one of 65535 bytes, hence 65536.
TEST_F(IsoWriteTest, ImagesAbove2GibReportCountsThatReadUnsigned) {
    struct Case {
        uint64_t size;
        uint64_t chunks;
    } cases[] = {
        {0x80000000ull + 1, 32769},  // just past 2^31
        {0xFFFFFFFFull, 65536},      // the largest image: the last whole chunk reaches 4 GiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Progress::reset();
        auto record = std::make_shared<ChunkCounter::Record>();
        DeviceHandle h = transport::registerLink(std::make_unique<ChunkCounter>(record));
        // Gives the image a size without a file on disk, so gigabytes can be read without storing
        // them.
        os.images.synthetic["synthetic.iso"] = c.size;
        ASSERT_EQ(partition::writeIso(h, "synthetic.iso", Progress::record, 0), 0);
        transport::closeDevice(h);
        EXPECT_EQ(record->chunks, c.chunks);
        EXPECT_TRUE(record->inOrder);
        // An ASSERT, since calls()[32767] is read below.
        ASSERT_EQ(Progress::calls().size(), c.chunks);
        uint64_t previous = 0;
        bool rising = true;
        for (const Call& call : Progress::calls()) {
            const uint32_t written = static_cast<uint32_t>(call.written);
            // Collected into one flag, so a fault gives one failure and not one for each of up to
            // 65536 calls.
            rising = rising && written > previous && static_cast<uint32_t>(call.total) == c.size;
            previous = written;
        }
        EXPECT_TRUE(rising);
        // Index 32767 is call number 32768, and 32768 * 65536 is exactly 2^31, the first count
        // that no longer fits a positive int.
        EXPECT_EQ(static_cast<uint32_t>(Progress::calls()[32767].written), 0x80000000u);
        // The last count has to be the image size. Rounded up to the whole chunk it would be 2^32
        // for the largest image, which is 0 in 32 bits.
        EXPECT_EQ(static_cast<uint32_t>(Progress::calls().back().written), c.size);
    }
}

// The context form: the caller's pointer comes back whole (a stack address
// of a 64-bit host has bits above 32) and the counts arrive as 64-bit values,
// up to the largest image.
TEST_F(IsoWriteTest, TheContextFormPassesThePointerAndWholeCounts) {
    struct Seen {
        std::vector<void*> contexts;
        std::vector<std::pair<uint64_t, uint64_t>> counts;
    } seen;
    // It captures nothing, so the unary plus below can turn it into a plain function pointer; its
    // state has to travel through context.
    const auto progress = [](void* context, uint64_t written, uint64_t total) -> int {
        static_cast<Seen*>(context)->contexts.push_back(context);
        static_cast<Seen*>(context)->counts.emplace_back(written, total);
        return 1;
    };
    const uint64_t size = 0xFFFFFFFFull;
    auto record = std::make_shared<ChunkCounter::Record>();
    DeviceHandle h = transport::registerLink(std::make_unique<ChunkCounter>(record));
    os.images.synthetic["synthetic.iso"] = size;
    ASSERT_EQ(partition::writeRestoreIso(h, "synthetic.iso", partition::progressOf(+progress, &seen)), 0);
    transport::closeDevice(h);
    ASSERT_EQ(seen.counts.size(), 65536u);
    EXPECT_THAT(seen.contexts, ::testing::Each(static_cast<void*>(&seen)));
    // The last call is left out because it reports the size and not a multiple of 65536: call
    // 65535 reports 0xFFFF0000, call 65536 reports 0xFFFFFFFF. Writing i + 1 < size() also avoids
    // the wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < seen.counts.size(); ++i) {
        ASSERT_EQ(seen.counts[i], std::make_pair(uint64_t{65536} * (i + 1), size)) << i;
    }
    EXPECT_EQ(seen.counts.back(), std::make_pair(size, size));
}

// Against the virtual device: the areas as files of the device's directory.
class IsoWriteDeviceTest : public VirtualDeviceTest {
protected:
    // A file that does not exist gives an empty vector and no error, so a comparison with expected
    // bytes fails in the normal way.
    std::vector<uint8_t> file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string image(size_t size) {
        std::vector<char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(imageByte(i));
        std::ofstream(images.file("image.iso"), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        return images.file("image.iso");
    }
    // Separate from dir, where the device keeps its own files.
    TempDir images;
};

TEST_F(IsoWriteDeviceTest, EachAreaReceivesTheImageInItsOwnFile) {
    const std::string path = image(2 * 65536 + 300);
    std::vector<uint8_t> expected = file(path);
    // The areas receive whole chunks, so the 131372 image bytes are followed by zeros up to
    // 196608.
    expected.resize(3 * 65536, 0);
    const auto stateTime = std::filesystem::last_write_time(dir.file("device.json"));
    const std::vector<uint8_t> stateBefore = file(dir.file("device.json"));

    ASSERT_EQ(partition::writeIso(handle, path.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(file(dir.file("cdrom.img")) == expected);
    EXPECT_FALSE(std::filesystem::exists(dir.file("restore.img")));
    // Chunks go to the area in place; the state file is left alone.
    EXPECT_EQ(std::filesystem::last_write_time(dir.file("device.json")), stateTime);
    EXPECT_EQ(file(dir.file("device.json")), stateBefore);

    // The restore area, over a longer image already there.
    std::vector<uint8_t> older(5 * 65536, 0xEE);
    std::ofstream(dir.file("restore.img"), std::ios::binary)
        .write(reinterpret_cast<const char*>(older.data()), static_cast<std::streamsize>(older.size()));
    ASSERT_EQ(partition::writeRestoreIso(handle, path.c_str(), nullptr, 0), 0);
    // The expected area is the new image over the first three chunks and the old 0xEE bytes in the
    // last two: a shorter image does not truncate the area.
    std::copy(expected.begin(), expected.end(), older.begin());
    EXPECT_TRUE(file(dir.file("restore.img")) == older);
    EXPECT_TRUE(file(dir.file("cdrom.img")) == expected);
}

TEST_F(IsoWriteDeviceTest, TheDevicesOwnRefusals) {
    const std::string path = image(3 * 65536);
    // No CD-ROM partition in the state: the library stops before the file.
    setState("/partition/flags", 0x01);
    // Comes after the state edits and before the next command, here and below.
    device().changed();
    EXPECT_EQ(partition::writeIso(handle, path.c_str(), nullptr, 0), -10);
    EXPECT_EQ(partition::writeRestoreIso(handle, path.c_str(), nullptr, 0), 0);

    // An area of two chunks takes the first two and refuses the third.
    setState("/partition/flags", 0x03);
    // 256 sectors at 128 per chunk hold two chunks, one fewer than the image needs.
    setState("/cdrom/sectors", 256);
    device().changed();
    traces.clear();
    EXPECT_EQ(partition::writeIso(handle, path.c_str(), nullptr, 0), -4);
    // The two chunks accepted before the refusal stay in the area; a failed write is not undone.
    EXPECT_EQ(file(dir.file("cdrom.img")).size(), 2u * 65536);
    EXPECT_THAT(lines(), ElementsAre("IO_out_d ScsiStatus 2\r\n", "cmdISOBurn IO_out_d failed\r\n"));
}

}  // namespace
}  // namespace udisk::test
