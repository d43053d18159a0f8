// SPDX-License-Identifier: Apache-2.0
// The virtual device's directory on every system: a new device only in an
// empty directory, what other users may do with the directory, and a state
// file of any size read whole.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "device/identity.h"
#include "support/fixtures.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

#ifdef _WIN32
constexpr uint32_t kNotEmpty = ERROR_DIR_NOT_EMPTY;
#else
constexpr uint32_t kNotEmpty = ENOTEMPTY;
#endif

std::vector<std::string> listing(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DeviceDirectoryTest : public CoreTest {
protected:
    DeviceHandle open(const std::string& directory) { return transport::openDevice(("virtual:" + directory).c_str()); }
    // A directory of its own below the test's, private as a new device's is.
    std::string directory(const std::string& name) {
        const std::string path = dir.file(name);
        fs::create_directory(path, dir.path());
        return path;
    }
    TempDir dir;
};

// Any existing directory once became a device: "virtual:/dev/shm/..//" wrote
// device.json and device.lock into /dev.
TEST_F(DeviceDirectoryTest, ANewDeviceIsMadeOnlyInAnEmptyDirectory) {
    const std::string full = directory("full");
    std::ofstream(fs::path(full) / "notes.txt") << "kept";
    directory("full/sub");
    const std::string up = (fs::path(full) / "sub" / ".." / "").string();
    for (const std::string& path : {full, up}) {
        SCOPED_TRACE(path);
        traces.clear();
        EXPECT_EQ(open(path), UDISK_INVALID_HANDLE);
        EXPECT_EQ(os.lastError(), kNotEmpty);
        EXPECT_THAT(lines(), ElementsAre("virtual device " + path + ": " + path +
                                         " holds other files and no device.json: refused (a new device is made "
                                         "only in an empty directory)\r\n"));
        EXPECT_THAT(listing(full), ElementsAre("notes.txt", "sub"));
    }
    // Empty, or holding only what another open is making there: a new device.
    const std::string empty = directory("empty"), beingMade = directory("being-made");
    std::ofstream(fs::path(beingMade) / "device.lock").close();
    for (const std::string& path : {empty, beingMade}) {
        SCOPED_TRACE(path);
        DeviceHandle h = open(path);
        EXPECT_NE(h, UDISK_INVALID_HANDLE);
        transport::closeDevice(h);
        EXPECT_TRUE(fs::is_regular_file(fs::path(path) / "device.json"));
    }
}

// The state file is read in pieces of growing size: a state that ends at,
// or just past, the end of a piece is read whole all the same.
TEST_F(DeviceDirectoryTest, AStateFileOfAnySizeIsReadWhole) {
    const std::string path = directory("device");
    transport::closeDevice(open(path));
    const fs::path stateFile = fs::path(path) / "device.json";
    std::string made;
    {
        std::ifstream in(stateFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        made = text.str();
    }
    const size_t serial = made.find("\"VUD000001\"");
    const size_t last = made.rfind('}');
    ASSERT_NE(serial, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    made.replace(serial, 11, "\"BIG000042\"");
    for (size_t bytes : {4095, 4096, 4097, 8191, 8192, 65536, 65537, 300000}) {
        SCOPED_TRACE(bytes);
        ASSERT_GT(bytes, made.size());
        std::string text = made;
        text.insert(last, bytes - made.size(), ' ');  // the serial stays where it is, the end moves
        std::ofstream(stateFile, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(fs::file_size(stateFile), bytes);
        DeviceHandle h = open(path);
        ASSERT_NE(h, UDISK_INVALID_HANDLE);
        unsigned short vid = 0, pid = 0;
        unsigned char sn[9] = {};
        EXPECT_EQ(device::getDevVidPidSn(h, &vid, &pid, sn), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sn), 9), "BIG000042");
        transport::closeDevice(h);
    }
}

}  // namespace
}  // namespace udisk::test
