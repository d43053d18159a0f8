// SPDX-License-Identifier: Apache-2.0
// The udisk tool on Windows: key files created new, node access by opening
// the volume, and device discovery through drive letters (win32.h).
#include "os/win32.h"

#include <windows.h>
#include <aclapi.h>
// After windows.h:
#include <cfgmgr32.h>
#include <setupapi.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace udisk::cli::os {
namespace win32 {
namespace {

// VolumeFacts carries the bus type as a plain number, so findDevices compares it with this
// constant and drops a volume on another bus.
constexpr unsigned kBusUsb = 7;  // BusTypeUsb
// Device interface classes of disks and CD-ROM drives.
constexpr GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID kCdRomInterface = {0x53f56308, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// Strips whitespace at both ends, since descriptor texts can be padded: "  Flash Disk   " becomes
// "Flash Disk", and a text of blanks alone becomes empty, which callers read as not told. The cast
// to unsigned char keeps bytes above 0x7F valid for isspace.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t first = 0;
    while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    return text.substr(first);
}

// A text of the descriptor at `offset` (0: none), bounded by the bytes returned.
std::string descriptorText(const std::vector<unsigned char>& data, DWORD returned, DWORD offset) {
    if (offset == 0 || offset >= returned) return {};
    // The text normally ends at a zero byte, but strnlen stops at the end of the returned data if
    // there is none. With 120 bytes returned and an offset of 100, at most 20 characters are
    // taken.
    const char* begin = reinterpret_cast<const char*>(data.data() + offset);
    return trimmed(std::string(begin, strnlen(begin, returned - offset)));
}

// The type and number together identify a device; the number alone does not, because disk 0 and
// CD-ROM 0 can both exist. Callers therefore compare or pass on both values.
std::optional<STORAGE_DEVICE_NUMBER> deviceNumberOf(HANDLE handle) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                         nullptr)) {
        return std::nullopt;
    }
    return number;
}

// Opens the volume twice: first with no access rights for the identity, then with read access for
// the length. Nothing is returned only when the volume cannot be opened or gives no usable
// descriptor; a missing device number or length just leaves those fields unset.
std::optional<VolumeFacts> queryVolume(const std::string& volume) {
    // No access rights asked: the descriptor and the device number need none.
    HANDLE handle =
        CreateFileA(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<unsigned char> data(1024);
    DWORD returned = 0;
    std::optional<VolumeFacts> facts;
    // The fixed part of the descriptor must have arrived whole before its offsets are read. The
    // texts lie behind it in the same buffer, which is why the buffer is larger than the
    // structure.
    if (DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, data.data(),
                        static_cast<DWORD>(data.size()), &returned, nullptr) &&
        returned >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        STORAGE_DEVICE_DESCRIPTOR descriptor;
        // The structure is copied out because the byte buffer is not an object of that type. The
        // offsets in it count from the start of the buffer, so the texts are still read from data.
        std::memcpy(&descriptor, data.data(), sizeof descriptor);
        facts = VolumeFacts{};
        facts->busType = static_cast<unsigned>(descriptor.BusType);
        facts->vendor = descriptorText(data, returned, descriptor.VendorIdOffset);
        facts->product = descriptorText(data, returned, descriptor.ProductIdOffset);
        facts->serialNumber = descriptorText(data, returned, descriptor.SerialNumberOffset);
        if (std::optional<STORAGE_DEVICE_NUMBER> number = deviceNumberOf(handle)) {
            facts->deviceType = static_cast<uint32_t>(number->DeviceType);
            facts->deviceNumber = static_cast<uint32_t>(number->DeviceNumber);
        }
    }
    CloseHandle(handle);
    if (!facts) return std::nullopt;
    // The length needs read access; without it the size stays unknown.
    handle = CreateFileA(volume.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        GET_LENGTH_INFORMATION length{};
        if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned,
                            nullptr)) {
            facts->bytes = static_cast<uint64_t>(length.Length.QuadPart);
        }
        CloseHandle(handle);
    }
    return facts;
}

std::string instanceId(DEVINST node) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    // Instance ids are ASCII.
    std::string text;
    // Narrows the id one character at a time; a character outside ASCII turns into '?' so that the
    // result stays plain text that parseUsbInstanceId can search.
    for (const wchar_t* p = id; *p; ++p) text += static_cast<char>(*p < 0x80 ? *p : '?');
    return text;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Finds the instance id of the USB device behind a storage device. It walks the present disk or
// CD-ROM interfaces, opens each to compare its device number with the one wanted, then climbs the
// device tree from the match. The result is empty when nothing matches or no USB ancestor is
// found.
std::string usbInstanceId(uint32_t type, uint32_t number) {
    const GUID* interfaceClass = type == FILE_DEVICE_CD_ROM ? &kCdRomInterface : &kDiskInterface;
    HDEVINFO set = SetupDiGetClassDevsW(interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return {};
    std::string found;
    SP_DEVICE_INTERFACE_DATA item{};
    item.cbSize = sizeof item;
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, i, &item); ++i) {
        DWORD size = 0;
        // This first call passes no buffer and is expected to fail; it is made only to learn the
        // size that the path needs. If it sets no usable size, the check below skips the
        // interface.
        SetupDiGetDeviceInterfaceDetailW(set, &item, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
        std::vector<unsigned char> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        // cbSize takes the size of the fixed structure, not of the allocated buffer; the system
        // refuses the call with another value. The buffer's real size goes in as a separate
        // argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, nullptr, &info)) continue;
        HANDLE disk =
            CreateFileW(detail->DevicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (disk == INVALID_HANDLE_VALUE) continue;
        std::optional<STORAGE_DEVICE_NUMBER> n = deviceNumberOf(disk);
        CloseHandle(disk);
        if (!n || n->DeviceType != type || n->DeviceNumber != number) continue;
        // Up from the disk (USBSTOR\..., or SCSI\... for UAS) to the USB
        // device itself, past the interface node of a composite device.
        DEVINST node = info.DevInst;
        // The climb stops at the first fitting ancestor, at the root of the tree, or after eight
        // steps. A parent whose id holds "&MI_" is one function of a composite device, so the
        // climb goes on to the device above it.
        for (int depth = 0; depth < 8 && found.empty(); ++depth) {
            DEVINST parent = 0;
            if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
            node = parent;
            const std::string id = instanceId(node);
            if (startsWith(id, "USB\\VID_") && id.find("&MI_") == std::string::npos) found = id;
        }
        // Type and number have matched, so no other interface can be the wanted one: the search
        // ends here even if the climb found no USB device.
        break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Reads exactly four hex digits from position at, and gives nothing if the text is too short or
// holds another character. For "1a2B" the value runs 1, 26, 418, 6699, which is 0x1A2B; four
// digits always fit 16 bits.
std::optional<uint16_t> hex4(const std::string& text, size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(
                                 std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10);
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

// Binds the discovery functions below to the real system. They reach drives, volumes and the
// device tree only through this set of calls, so another set can be passed to them instead.
Calls systemCalls() {
    return Calls{[] { return static_cast<uint32_t>(GetLogicalDrives()); },
                 [](const std::string& root) { return static_cast<unsigned>(GetDriveTypeA(root.c_str())); },
                 queryVolume, usbInstanceId};
}

std::optional<UsbIds> parseUsbInstanceId(const std::string& id) {
    // USB\VID_1234&PID_5678\SERIAL (upper or lower case hex digits).
    if (id.size() < 21 || !startsWith(id, "USB\\VID_") || id.compare(12, 5, "&PID_") != 0) return std::nullopt;
    std::optional<uint16_t> vid = hex4(id, 8), pid = hex4(id, 17);
    if (!vid || !pid) return std::nullopt;
    UsbIds ids{*vid, *pid, {}};
    const size_t slash = id.find('\\', 21);
    if (slash != std::string::npos) {
        // A device without a serial number gets an id the system made up, with '&' in it.
        const std::string serial = id.substr(slash + 1);
        if (serial.find('&') == std::string::npos) ids.serialNumber = serial;
    }
    return ids;
}

// Goes through the drive letters from A to Z, so a USB device without a letter is not listed, and
// one with several lettered volumes appears once for each.
std::vector<FoundDevice> findDevices(const Calls& calls) {
    std::vector<FoundDevice> found;
    const uint32_t drives = calls.logicalDrives();
    for (int i = 0; i < 26; ++i) {
        // Bit 0 stands for A:, bit 1 for B: and so on. Bit 4 gives the letter "E:", the root "E:\"
        // for the drive type, and the volume "\\.\E:" that is opened.
        if (!(drives & (1u << i))) continue;
        const std::string letter = std::string(1, static_cast<char>('A' + i)) + ":";
        const unsigned type = calls.driveType(letter + "\\");
        // Fixed drives are kept because external USB disks commonly report themselves as fixed.
        // Network and RAM drives are dropped here, before their volume is queried.
        if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_CDROM) continue;
        const std::string volume = "\\\\.\\" + letter;
        std::optional<VolumeFacts> facts = calls.queryVolume(volume);
        if (!facts || facts->busType != kBusUsb) continue;
        FoundDevice device;
        device.node = volume;
        device.blockNode = letter;
        device.vendor = facts->vendor;
        device.product = facts->product;
        device.serialNumber = facts->serialNumber;
        // A length of 1048576 bytes gives 2048 sectors; a remainder below 512 bytes is dropped. An
        // unknown length leaves sectors unset instead of zero.
        if (facts->bytes) device.sectors = *facts->bytes / 512;
        if (facts->deviceType && facts->deviceNumber) {
            if (std::optional<UsbIds> ids =
                    parseUsbInstanceId(calls.usbInstanceId(*facts->deviceType, *facts->deviceNumber))) {
                device.vendorId = ids->vendorId;
                device.productId = ids->productId;
                // The serial number in the USB instance id takes precedence over the one in the
                // storage descriptor, which stays when the id carries none.
                if (!ids->serialNumber.empty()) device.serialNumber = ids->serialNumber;
            }
        }
        found.push_back(std::move(device));
    }
    return found;
}

// Learns which USB device the given volume belongs to, then looks for a CD-ROM drive letter whose
// volume leads to the same USB instance id. The first such drive decides the result, even if its
// size is unknown.
std::optional<uint64_t> cdromUnitBytes(const Calls& calls, const std::string& volume, std::string& why) {
    const std::optional<VolumeFacts> facts = calls.queryVolume(volume);
    const std::string usb = facts && facts->deviceType && facts->deviceNumber
                                ? calls.usbInstanceId(*facts->deviceType, *facts->deviceNumber)
                                : std::string();
    // An empty id must end the search here: a CD-ROM drive that is not on USB also yields an empty
    // id, and the comparison below would take it for a match.
    if (usb.empty()) {
        why = "the system names no USB device for " + volume;
        return std::nullopt;
    }
    const uint32_t drives = calls.logicalDrives();
    for (int i = 0; i < 26; ++i) {
        const std::string letter = std::string(1, static_cast<char>('A' + i)) + ":";
        if (!(drives & (1u << i)) || calls.driveType(letter + "\\") != DRIVE_CDROM) continue;
        const std::optional<VolumeFacts> cdrom = calls.queryVolume("\\\\.\\" + letter);
        if (!cdrom || !cdrom->deviceType || !cdrom->deviceNumber ||
            calls.usbInstanceId(*cdrom->deviceType, *cdrom->deviceNumber) != usb) {
            continue;
        }
        if (cdrom->bytes) return cdrom->bytes;
        why = "the system does not tell the size of " + letter + ", the CD-ROM unit of " + volume;
        return std::nullopt;
    }
    why = "the system shows no CD-ROM unit of the USB device behind " + volume;
    return std::nullopt;
}

}  // namespace win32

std::vector<FoundDevice> findDevices() { return win32::findDevices(win32::systemCalls()); }

namespace {

// Gives the system's wording for an error code without its line end and full stop, so that it fits
// inside a longer message; a code without a text becomes "error 1234". Callers fetch the code
// before any further system call, which could overwrite it.
std::string systemMessage(DWORD code) {
    char* text = nullptr;
    DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text itself, and the caller has
    // to release it with LocalFree.
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

}  // namespace

namespace {

// Writes from the current file position in pieces of at most 1 MiB and returns 0 or a system error
// code. 2.5 MiB takes at least three writes, as a short write simply continues from where it
// stopped. A write that moves no bytes counts as an error; otherwise the loop would never end.
DWORD writeAll(HANDLE file, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!WriteFile(file, data.data() + done, chunk, &written, nullptr) || written == 0) {
            const DWORD error = GetLastError();
            return error != 0 ? error : ERROR_WRITE_FAULT;
        }
        done += written;
    }
    return 0;
}

// The header keeps handles as intptr_t so that it needs no Windows header. Its -1 for "none" is
// the same value as INVALID_HANDLE_VALUE.
HANDLE toHandle(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Marks an open file (opened with DELETE access) to go when its handle closes.
bool deleteOnClose(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

DraftFile::~DraftFile() { discard(); }

std::string DraftFile::open(const std::string& path, size_t reserve) {
    discard();
    // The file takes the permissions of its folder (a user's profile is private to the user).
    const std::string temporary = path + ".new." + std::to_string(GetCurrentProcessId());
    // CREATE_NEW refuses a name that is already taken, and a share mode of 0 keeps others from
    // opening the draft while it is held. DELETE access is what lets deleteOnClose work on this
    // handle later.
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return systemMessage(GetLastError());
    LARGE_INTEGER size{};
    size.QuadPart = static_cast<LONGLONG>(reserve);
    DWORD error = 0;
    // Moving the end of the file makes the system allocate the room now, so a full disk shows up
    // here and not in commit.
    if (reserve > 0 && (!SetFilePointerEx(file, size, nullptr, FILE_BEGIN) || !SetEndOfFile(file))) {
        error = GetLastError();
    }
    if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
    if (error != 0) {
        // The members are still unset at this point, so discard would not know of this file; it
        // has to be removed here.
        deleteOnClose(file);
        CloseHandle(file);
        return systemMessage(error);
    }
    path_ = path;
    temporary_ = temporary;
    handle_ = reinterpret_cast<intptr_t>(file);
    return {};
}

std::string DraftFile::commit(std::string_view content) {
    if (handle_ == -1) return systemMessage(ERROR_INVALID_HANDLE);
    HANDLE file = toHandle(handle_);
    LARGE_INTEGER start{};
    // Cuts the file back to nothing before writing, so that no reserved bytes stay behind the
    // content: with 4096 reserved and 1700 written, the file ends at 1700.
    DWORD error = SetFilePointerEx(file, start, nullptr, FILE_BEGIN) && SetEndOfFile(file) ? 0 : GetLastError();
    if (error == 0) error = writeAll(file, content);
    if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
    if (error != 0) {
        discard();
        return systemMessage(error);
    }
    // The handle has to close before the move, because it shares nothing and the move needs to
    // open the file itself. The content was flushed before, so the name at path_ never appears
    // with unwritten content.
    CloseHandle(file);
    handle_ = -1;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on any existing name.
    if (!MoveFileExA(temporary_.c_str(), path_.c_str(), MOVEFILE_WRITE_THROUGH)) {
        // The error is saved first, since DeleteFileA may overwrite the last error.
        error = GetLastError();
        DeleteFileA(temporary_.c_str());
        temporary_.clear();
        return systemMessage(error);
    }
    temporary_.clear();
    return {};
}

// Deletes an open draft through its handle, which reaches the file itself whatever its name leads
// to by then. Calling it again, or with no draft, does nothing, so open, commit and the destructor
// can all rely on it.
void DraftFile::discard() {
    if (handle_ != -1) {
        deleteOnClose(toHandle(handle_));
        CloseHandle(toHandle(handle_));
    } else if (!temporary_.empty()) {
        DeleteFileA(temporary_.c_str());
    }
    handle_ = -1;
    temporary_.clear();
}

HeldFile::~HeldFile() { release(); }

void HeldFile::release() {
    if (handle_ != -1) CloseHandle(toHandle(handle_));
    handle_ = -1;
    path_.clear();
}

// Held means open for writing with no sharing of writes: another process can
// read the file, but not open it for writing while this handle lives.
HeldFile::Result HeldFile::create(const std::string& path, std::string_view content, std::string& problem) {
    release();
    // DELETE access is asked for now so that remove can later delete through this same handle,
    // without letting go of the file first.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        problem = systemMessage(error);
        return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Result::Exists : Result::Failed;
    }
    DWORD error = writeAll(file, content);
    if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
    if (error != 0) {
        // A file with partial content must not stay, as it would look like one left by a process
        // that was cut short.
        deleteOnClose(file);
        CloseHandle(file);
        problem = systemMessage(error);
        return Result::Failed;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    path_ = path;
    return Result::Done;
}

HeldFile::Result HeldFile::take(const std::string& path, std::string& problem) {
    release();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself and not its target, so holding or
    // removing the file cannot touch what a link points to.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Result::Missing;
        // The holder shares reading only, so the request for write access here collides with it
        // and fails with a sharing violation. Missing and Busy are told by the result alone and
        // leave problem as it was.
        if (error == ERROR_SHARING_VIOLATION) return Result::Busy;
        problem = systemMessage(error);
        return Result::Failed;
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    path_ = path;
    return Result::Done;
}

bool HeldFile::remove(std::string& problem) {
    if (handle_ == -1) {
        problem = systemMessage(ERROR_INVALID_HANDLE);
        return false;
    }
    const bool removed = deleteOnClose(toHandle(handle_));
    // The message is fetched before release, whose CloseHandle could change the last error. The
    // file is let go in either case, and it disappears when that handle closes.
    if (!removed) problem = systemMessage(GetLastError());
    release();
    return removed;
}

std::string privateFileExposure(const std::string& path, std::string& fix) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    // No access list at all means that everyone has full access, whereas a list that is present
    // but empty grants nothing; the loop then finds no entry and the exposure stays empty.
    std::string exposure = dacl == nullptr ? "it has no access list" : "";
    // Groups that hold everyone, or every user of the machine.
    const struct {
        WELL_KNOWN_SID_TYPE type;
        const char* name;
    } broad[] = {{WinWorldSid, "Everyone"},
                 {WinAuthenticatedUserSid, "Authenticated Users"},
                 {WinBuiltinUsersSid, "Users"},
                 {WinBuiltinGuestsSid, "Guests"},
                 {WinAnonymousSid, "Anonymous"}};
    for (DWORD i = 0; dacl && exposure.empty() && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // Only entries that allow access and apply to this file count; an inherit-only entry
        // concerns objects created below a folder. The first entry that lets a broad group read
        // ends the search.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || (ace->Header.AceFlags & INHERIT_ONLY_ACE)) continue;
        if (!(ace->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL))) continue;
        for (const auto& group : broad) {
            if (IsWellKnownSid(reinterpret_cast<PSID>(&ace->SidStart), group.type)) {
                exposure = std::string("its access list lets ") + group.name + " read it";
            }
        }
    }
    // dacl points into the descriptor, so this may be freed only after the loop has finished with
    // it.
    LocalFree(descriptor);
    if (!exposure.empty()) fix = "icacls \"" + path + "\" /inheritance:r /grant:r %USERNAME%:F";
    return exposure;
}

std::string nodeAccessProblem(const std::string& path, bool* denied) {
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    // The code is taken at once, before another call can change it. It is 0 when the open
    // succeeded, which also sets denied to false.
    const DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (denied) *denied = error == ERROR_ACCESS_DENIED;
    if (handle == INVALID_HANDLE_VALUE) return systemMessage(error);
    CloseHandle(handle);
    return {};
}

std::string accessHint() { return "run as an administrator: opening a volume for reading and writing needs one"; }

std::string refusalHint(int) { return {}; }

namespace {
int g_document = -1;  // the real standard output, once reserved
}  // namespace

void reserveStandardOutput(bool discard) {
    // Text still buffered was meant for the old target, so it has to go out before descriptor 1 is
    // redirected.
    std::fflush(stdout);
    // The real output is duplicated only once: on a second call descriptor 1 already leads
    // elsewhere, and copying it would lose the real one.
    if (g_document < 0) g_document = _dup(_fileno(stdout));
    if (g_document < 0) return;
    const int target = discard ? _open("NUL", _O_WRONLY) : _fileno(stderr);
    if (target < 0) return;
    // The runtime's descriptor 1 and the process's output handle both lead there now.
    _dup2(target, _fileno(stdout));
    // Only the descriptor opened for NUL is closed, as descriptor 1 now has its own copy of it; in
    // the other case target is standard error itself and must stay open.
    if (discard) {
        _close(target);
        _setmode(g_document, _O_BINARY);
    }
}

bool writeDocument(std::string_view text) {
    // The writes below bypass the runtime's buffer, so text printed earlier is flushed first to
    // keep the order.
    std::fflush(stdout);
    const int fd = g_document >= 0 ? g_document : _fileno(stdout);
    size_t done = 0;
    while (done < text.size()) {
        // Each write asks for at most 1 MiB, which fits both the unsigned count and the int
        // result, and a short write continues from where it stopped.
        const int n =
            _write(fd, text.data() + done, static_cast<unsigned>(std::min<size_t>(text.size() - done, 1u << 20)));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool validArgumentText(std::string_view) { return true; }

std::string argumentEncoding() { return "ANSI code page"; }

std::optional<uint64_t> cdromUnitBytes(const std::string& node, std::string& why) {
    return win32::cdromUnitBytes(win32::systemCalls(), node, why);
}

// Returns at once with the reason and calls none of the three functions, so a caller must not wait
// for ready.
std::string watchDevices(const std::function<void()>&, const std::function<bool()>&,
                         const std::function<void(const std::string&, bool)>&) {
    return "watching for devices is available on Linux only";
}

}  // namespace udisk::cli::os
