// SPDX-License-Identifier: Apache-2.0
// The wire transcript stays bounded: a data phase shows its first 64 bytes,
// the rest as its length and SHA-256, and the file rotates at the size the
// state sets.
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "emulator/firmware.h"
#include "hidden/hidden_io.h"
#include "support/fixtures.h"

namespace udisk::test {
namespace {

using emulator::Json;

// Lowercase or uppercase does not matter here: the digest goes through the same toHex the tests
// use for the data, in one call over the whole range.
std::string sha256(const uint8_t* data, size_t size) {
    uint8_t digest[32];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return emulator::toHex(digest, length);
}

class TranscriptTest : public VirtualDeviceTest {
protected:
    // The base set-up runs first, then the transcript is turned on and the session given
    // read-write hidden access, as the tests write hidden blocks without presenting a password.
    void SetUp() override {
        VirtualDeviceTest::SetUp();
        setState("/settings/transcript", true);
        setState("/session/hiddenAccess", "readwrite");
    }
    // Returns the requests in file order, oldest first; a file that does not exist gives an empty
    // vector.
    std::vector<Json> logLines(const std::string& name = "transcript.jsonl") {
        std::ifstream in(dir.file(name));
        std::vector<Json> out;
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
        return out;
    }
    std::vector<uint8_t> pattern(size_t size) {
        std::vector<uint8_t> data(size);
        // Bytes run 3, 10, 17 and so on, repeating only after 256, so a digest taken from a
        // slightly wrong offset would not match.
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
        return data;
    }
};

TEST_F(TranscriptTest, DataPastTheFirst64BytesIsItsLengthAndDigest) {
    for (size_t size : {512u, 4096u}) {
        SCOPED_TRACE(size);
        // Each pass starts without a file, so the two lines counted below are this pass's write
        // and read.
        std::filesystem::remove(dir.file("transcript.jsonl"));
        std::vector<uint8_t> data = pattern(size), back(size);
        ASSERT_EQ(hidden::hiddenPartWr(handle, 1, data.data(), static_cast<uint32_t>(size)), 0);
        ASSERT_EQ(hidden::hiddenPartRd(handle, 1, back.data(), static_cast<uint32_t>(size)), 0);
        const std::vector<Json> logged = logLines();
        ASSERT_EQ(logged.size(), 2u);
        // The read's line is held to the written data too, so it also shows that the same bytes
        // came back. For 512 bytes the rest is 448 long.
        for (const Json& line : logged) {
            EXPECT_EQ(line["length"], size);
            EXPECT_EQ(line["data"], emulator::toHex(data.data(), 64));
            EXPECT_EQ(line["rest"]["length"], size - 64);
            EXPECT_EQ(line["rest"]["sha256"], sha256(data.data() + 64, size - 64));
        }
        EXPECT_EQ(logged[0]["dir"], "out");
        EXPECT_EQ(logged[1]["dir"], "in");
    }
    // A phase of 64 bytes or less is shown whole.
    std::filesystem::remove(dir.file("transcript.jsonl"));
    // Exactly 64 bytes, the longest phase that has no rest.
    uint8_t random[64];
    uint8_t cdb[16] = {protocol::kVendorOpcode, static_cast<uint8_t>(protocol::Sub::GetRandom)};
    emulator::Command command;
    command.cdb = cdb;
    command.data = random;
    command.length = sizeof random;
    ASSERT_EQ(device().execute(command).status, protocol::kGood);
    const std::vector<Json> logged = logLines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["data"], emulator::toHex(random, sizeof random));
    EXPECT_FALSE(logged[0].contains("rest"));
}

TEST_F(TranscriptTest, TheFileRotatesAtItsSetSize) {
    constexpr uint64_t kLimit = 2000;
    setState("/settings/transcriptBytes", kLimit);
    std::vector<uint8_t> data = pattern(512);
    // Each line carries 128 hex digits of data and 64 of digest, so 40 lines pass 7680 bytes and
    // the file must rotate more than once.
    for (uint32_t block = 0; block < 40; ++block) {
        ASSERT_EQ(hidden::hiddenPartWr(handle, block, data.data(), 512), 0);
    }
    const auto size = [&](const char* name) { return std::filesystem::file_size(dir.file(name)); };
    EXPECT_LE(size("transcript.jsonl"), kLimit);
    EXPECT_LE(size("transcript.jsonl.1"), kLimit);
    EXPECT_GT(size("transcript.jsonl.1"), kLimit / 2);
    // The newest line is the last request; the older file ends where the new one starts.
    const std::vector<Json> current = logLines(), older = logLines("transcript.jsonl.1");
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(older.empty());
    // Hex digits 8 to 15 are command bytes 4 to 7, the sector with its low byte first.
    const auto sector = [](const Json& line) { return line["cdb"].get<std::string>().substr(8, 8); };
    EXPECT_EQ(sector(current.back()), "4E000000");  // block 39, device sector 78
    EXPECT_FALSE(std::filesystem::exists(dir.file("transcript.jsonl.2")));
    const std::string lastOlder = sector(older.back()), firstCurrent = sector(current.front());
    // A block spans two device sectors, so a step of 2 means no request was lost or repeated at
    // the rotation. The low byte is enough, since the highest sector is 78.
    EXPECT_EQ(std::stoul(firstCurrent.substr(0, 2), nullptr, 16), std::stoul(lastOlder.substr(0, 2), nullptr, 16) + 2);

    // Without a size the file grows as it must.
    setState("/settings/transcriptBytes", 0);
    const size_t before = current.size();
    for (uint32_t block = 0; block < 20; ++block) {
        ASSERT_EQ(hidden::hiddenPartWr(handle, block, data.data(), 512), 0);
    }
    // Twenty more lines exceed the former 2000 bytes, so finding them all in one file shows that
    // it did not rotate.
    EXPECT_EQ(logLines().size(), before + 20);
}

}  // namespace
}  // namespace udisk::test
