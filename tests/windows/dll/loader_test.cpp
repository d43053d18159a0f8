// SPDX-License-Identifier: Apache-2.0
// UDiskApi.dll as a host application loads it: LoadLibrary, exports resolved
// by ordinal and by name, calls through cdecl function pointers.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "udiskapi.h"

namespace {

// Checks the DLL from the outside against a table of export slots, and against its own version
// resource. The LoadedLibrary fixture loads the library before a test and frees it afterwards, and
// its lookups are thin wrappers over GetProcAddress. The tests go from static facts to live calls:
// which ordinals and names resolve, what the version resource says, then a session on a virtual
// device made in a temporary directory. Trace lines caught during that session land in one list
// shared by the whole process, so the test empties it before installing its sink.
struct Slot {
    int ordinal;
    const char* name;
    bool built;
};

// The included rows are plain initializers, so each must follow Slot's member order: ordinal,
// name, built. A row with built false is still a claim that is tested: neither its ordinal nor its
// name may resolve.
const Slot kTable[] = {
#include "export_table.inc"
};

// The ordinals the table keeps empty for good.
const std::set<int> kEmptyOrdinals = {6, 14, 37, 38, 51, 53, 54, 55, 60};

class LoadedLibrary : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown, which is
    // why TearDown checks module before freeing it.
    void SetUp() override {
        module = ::LoadLibraryA("UDiskApi.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << ::GetLastError();
    }
    void TearDown() override {
        if (module) {
            EXPECT_TRUE(::FreeLibrary(module));
        }
    }
    // MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose upper bits are zero.
    // GetProcAddress tells by those zero bits that it was given a number and not the address of a
    // name.
    FARPROC byOrdinal(int ordinal) const { return ::GetProcAddress(module, MAKEINTRESOURCEA(ordinal)); }
    FARPROC byName(const char* name) const { return ::GetProcAddress(module, name); }

    // Nothing checks that Fn fits the export, so the caller must spell out the right parameters
    // and __cdecl. A missing export comes back as a null pointer, to be tested before the call.
    // The step through void* avoids compiler warnings about casting between unlike function types.
    template <typename Fn>
    Fn function(int ordinal) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(byOrdinal(ordinal)));
    }

    HMODULE module = nullptr;
};

TEST_F(LoadedLibrary, EveryExportResolvesToTheSameAddressByOrdinalAndByName) {
    for (const Slot& slot : kTable) {
        SCOPED_TRACE(std::string(slot.name) + " @" + std::to_string(slot.ordinal));
        if (slot.built) {
            // Must end the test on null: two failed lookups would compare equal on the next line
            // and pass.
            ASSERT_NE(byOrdinal(slot.ordinal), nullptr);
            EXPECT_EQ(byOrdinal(slot.ordinal), byName(slot.name));
        } else {
            // Not built yet: its ordinal stays empty and the name is unknown.
            EXPECT_EQ(byOrdinal(slot.ordinal), nullptr);
            EXPECT_EQ(byName(slot.name), nullptr);
        }
    }
}

TEST_F(LoadedLibrary, EmptyOrdinalsResolveToNothing) {
    std::set<int> used;
    // Rows not built yet count as used too, so the scan below skips them; the test above covers
    // them.
    for (const Slot& slot : kTable) used.insert(slot.ordinal);
    for (int ordinal : kEmptyOrdinals) {
        EXPECT_EQ(used.count(ordinal), 0u) << "ordinal " << ordinal << " must stay empty";
        EXPECT_EQ(byOrdinal(ordinal), nullptr) << "ordinal " << ordinal;
    }
    // Every other ordinal up to the last one and beyond it is empty too.
    const int last = *used.rbegin();
    // The set is ordered, so its last element is the highest ordinal. With a highest ordinal of 75
    // the scan would run from 1 to 83, which also catches a stray export just past the end of the
    // table.
    for (int ordinal = 1; ordinal <= last + 8; ++ordinal) {
        if (used.count(ordinal) == 0) {
            EXPECT_EQ(byOrdinal(ordinal), nullptr) << ordinal;
        }
    }
}

TEST_F(LoadedLibrary, NamesAreUndecorated) {
    // A stdcall or C++ build would export "_OpenDevice@4" or a mangled name.
    EXPECT_EQ(byName("_OpenDevice@4"), nullptr);
    EXPECT_EQ(byName("OpenDevice@4"), nullptr);
    EXPECT_EQ(byName("_OpenDevice"), nullptr);
    // Shows that the null results above come from the decoration and not from a function that is
    // missing altogether.
    EXPECT_NE(byName("OpenDevice"), nullptr);
}

TEST_F(LoadedLibrary, FixedOrdinalsOfTheHandleTheTraceSinkAndTheResultText) {
    EXPECT_EQ(byOrdinal(21), byName("OpenDevice"));
    EXPECT_EQ(byOrdinal(22), byName("CloseDevice"));
    EXPECT_EQ(byOrdinal(72), byName("SetTraceSink"));
    EXPECT_EQ(byOrdinal(73), byName("UdiskGetTotalSectorCount64"));
    // Equality alone would also hold for two null results, so the address itself is checked as
    // well.
    ASSERT_NE(byOrdinal(73), nullptr);
    EXPECT_EQ(byOrdinal(74), byName("UdiskResultText"));
    ASSERT_NE(byOrdinal(74), nullptr);
}

TEST_F(LoadedLibrary, VersionResourceCarriesTheVersionTheLibraryReports) {
    using VersionFn = const char*(__cdecl*)();
    auto version = function<VersionFn>(75);
    ASSERT_NE(version, nullptr);
    ASSERT_EQ(byName("UdiskVersion"), byOrdinal(75));
    const std::string reported = version();

    wchar_t path[MAX_PATH];
    // Asks for the path of the loaded module itself, so the resource is read from the same file
    // whose code reported the version.
    ASSERT_GT(::GetModuleFileNameW(module, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u) << "no version resource, error " << ::GetLastError();
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path, 0, size, data.data()));

    // VerQueryValueW returns pointers into data rather than copies, so data must stay alive and
    // unchanged while fixed and text are in use.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    // Each DWORD packs two 16-bit numbers, the more significant one in the high word. With
    // 0x00010002 in dwFileVersionMS and 0x00030000 in dwFileVersionLS the string is "1.2.3". The
    // fourth number, the low word of dwFileVersionLS, is not part of the text.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, reported);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    // The texts Explorer shows.
    for (const wchar_t* key :
         {L"\\StringFileInfo\\040904B0\\FileVersion", L"\\StringFileInfo\\040904B0\\ProductVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&text), &length)) << key;
        // Widening character by character is enough because a version text is plain ASCII.
        EXPECT_EQ(std::wstring(text), std::wstring(reported.begin(), reported.end())) << key;
    }
}

// The sink is a bare function pointer with no context argument, so collect() can reach its list
// only through something static.
std::vector<std::wstring>& sunk() {
    static std::vector<std::wstring> lines;
    return lines;
}
// Copies the text into a wstring, so the library's pointer is needed only during the call.
void __cdecl collect(const wchar_t* line) { sunk().push_back(line); }

TEST_F(LoadedLibrary, CallsThroughCdeclPointersResolvedByOrdinal) {
    using OpenFn = DeviceHandle(__cdecl*)(const char*);
    using CloseFn = int(__cdecl*)(DeviceHandle);
    using CountFn = int(__cdecl*)(DeviceHandle);
    using VidPidSnFn = int(__cdecl*)(DeviceHandle, unsigned short*, unsigned short*, unsigned char*);
    using SinkFn = TraceSink(__cdecl*)(TraceSink);
    using Count64Fn = int(__cdecl*)(DeviceHandle, uint64_t*);
    using TextFn = const char*(__cdecl*)(int);
    auto open = function<OpenFn>(21);
    auto close = function<CloseFn>(22);
    auto sectors = function<CountFn>(23);
    auto vidPidSn = function<VidPidSnFn>(17);
    auto setSink = function<SinkFn>(72);
    auto sectors64 = function<Count64Fn>(73);
    auto resultText = function<TextFn>(74);
    // Checks all the pointers before the first call, since calling through a null one would crash
    // the test program instead of failing the test.
    ASSERT_TRUE(open && close && sectors && vidPidSn && setSink && sectors64 && resultText);
    EXPECT_STREQ(resultText(UDISK_E_TRANSFER), "the transfer failed");

    std::random_device random;
    // The random suffix keeps runs that share a temporary directory apart.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("udisk-loader-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    {
        std::FILE* f = std::fopen((dir / "device.json").string().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("{\"format\": 1, \"settings\": {\"pauseScale\": 0}}", f);
        std::fclose(f);
    }
    DeviceHandle handle = open(("virtual:" + dir.string()).c_str());
    ASSERT_NE(handle, UDISK_INVALID_HANDLE);
    EXPECT_EQ(sectors(handle), 7864320);
    uint64_t count = 0;
    EXPECT_EQ(sectors64(handle, &count), UDISK_OK);
    EXPECT_EQ(count, 7864320u);
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9] = {};
    EXPECT_EQ(vidPidSn(handle, &vid, &pid, sn), UDISK_OK);
    EXPECT_EQ(vid, 0x1234);
    EXPECT_EQ(pid, 0x5678);

    // The list outlives the test, so a repeated run in one process would otherwise start with the
    // old line.
    sunk().clear();
    // Setting a sink returns the previous one: null here, and collect when it is removed two lines
    // below.
    EXPECT_EQ(setSink(&collect), nullptr);
    EXPECT_EQ(vidPidSn(handle, &vid, &pid, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(setSink(nullptr), &collect);
    // Exactly one line may arrive while the sink is set, the one for the null sn argument. The
    // assertion also guards the index below.
    ASSERT_EQ(sunk().size(), 1u);
    EXPECT_EQ(sunk()[0], L"sn is NULL\r\n");

    EXPECT_EQ(close(handle), UDISK_OK);
    // The first close ends the handle's validity, so a second one must report a bad handle.
    EXPECT_EQ(close(handle), UDISK_E_HANDLE);
    std::error_code ec;
    // The error_code overload does not throw, so a directory that cannot be removed does not fail
    // the test.
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
