// udisk volume create-encrypted|format: volume preparation. Both erase data,
// so they say what they will erase and ask first (confirm); --yes answers
// for scripts.
#include <cstring>
#include <iostream>
#include <vector>

#include "cli.h"
#include "common/unicode.h"
#include "terminal.h"
#include "volume_console.h"

namespace udisk::cli {
namespace {

constexpr size_t kFatLabelBytes = 11;
constexpr size_t kNtfsLabelCharacters = 32;
constexpr char kFatForbidden[] = "\"*+,./:;<=>?[\\]|";
constexpr char kPhasePrefix[] = "volume: ";

struct VolumeOptions {
    std::string target;      // a device path, or a drive letter for format
    std::string fileSystem;  // fat, fat32, ntfs
    std::string label;
};

int fileSystemCode(const std::string& name) {
    if (name == "fat") return UDISK_FS_FAT;
    if (name == "fat32") return UDISK_FS_FAT32;
    return UDISK_FS_NTFS;
}

// The label must suit the file system before anything is touched.
void checkLabel(const std::string& label, const std::string& fileSystem) {
    if (fileSystem == "ntfs") {
        if (terminal::utf16Length(label) > kNtfsLabelCharacters) {
            throw Failure{"an NTFS label has at most 32 characters: '" + label + "'", 2};
        }
        return;
    }
    std::optional<std::string> bytes = terminal::fatLabelBytes(label);
    if (!bytes) {
        throw Failure{"a FAT label must be stored in the OEM code page"
#ifndef _WIN32
                      " (mkfs.fat takes ASCII labels only)"
#endif
                      ": '" + label + "'",
                      2};
    }
    if (bytes->size() > kFatLabelBytes) throw Failure{"a FAT label has at most 11 bytes: '" + label + "'", 2};
    for (unsigned char c : *bytes) {
        if (c < 0x20 || std::strchr(kFatForbidden, c) != nullptr) {
            throw Failure{std::string("a FAT label may not hold control characters or any of ") + kFatForbidden +
                              ": '" + label + "'",
                          2};
        }
    }
}

// The library traces one line as each phase starts: shown on standard
// error (not under --quiet), and passed on to the --trace receiver.
std::vector<std::string> g_phases;
bool g_showPhases = true;
TraceSink g_previousSink = nullptr;

void UDISK_CALL showPhase(const wchar_t* line) {
    std::string text = unicode::wideToUtf8(line);
    if (text.rfind(kPhasePrefix, 0) == 0) {
        text = text.substr(sizeof kPhasePrefix - 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        g_phases.push_back(text);
        if (g_showPhases) std::cerr << "udisk: " << text << "\n";
    }
    if (g_previousSink) g_previousSink(line);
}

// Runs a flow with its phases shown and its code checked; under --json the
// library's console lines already go to standard error.
void runFlow(Session& session, const std::string& call, const std::string& device, Json result,
             const std::function<int()>& flow) {
    session.useDevice(device);
    g_phases.clear();
    g_showPhases = !session.options.quiet;
    g_previousSink = SetTraceSink(showPhase);
    const int code = flow();
    SetTraceSink(g_previousSink);
    result["phases"] = g_phases;
    if (code < 0) {
        Failure failure = failureOf(code, call);
        // The ordinary volume's -10 is the opposite case: a partition too many.
        if (call == "cmdFormatOrdinaryPartition" && code == UDISK_E_NO_PARTITION) {
            failure.message = "the device has a special partition (partition flag bits 0 to 3); nothing was written";
        } else if (code == UDISK_E_HANDLE) {
            failure.message = "cannot open " + device;
        }
        for (const auto& [key, value] : result.items()) failure.detail[key] = value;
        throw failure;
    }
    std::string text = call == "cmdCreateEncryptedPartition" ? "created the encrypted partition on " : "formatted ";
    text += device + ": " + result["fileSystem"].get<std::string>() + ", label '" + result["label"].get<std::string>() +
            "'";
    session.print(result, text);
}

void createEncrypted(Session& session, const VolumeOptions& o) {
    const std::string path = o.target.empty() ? session.devicePath() : o.target;
    // The first pass formats FAT with the same label.
    checkLabel(o.label, "fat");
    checkLabel(o.label, o.fileSystem);
    session.useDevice(path);
    confirm(session, "the encrypted partition of " + path + " and its companion area are erased (both are formatted: "
                     "fat, then " + o.fileSystem + "); everything stored there is lost");
    runFlow(session, "cmdCreateEncryptedPartition", path, Json{{"fileSystem", o.fileSystem}, {"label", o.label}},
            [&] { return cmdCreateEncryptedPartition(path.c_str(), fileSystemCode(o.fileSystem), o.label.c_str()); });
}

// A drive letter ("E", "E:") as it is; a path through a letter mapped to it.
char driveLetter(const std::string& target) {
    const bool letter = (target.size() == 1 || (target.size() == 2 && target[1] == ':')) &&
                        ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'));
    if (letter) return target[0];
    const char mapped = terminal::mapDrive(target);
    if (mapped == 0) {
#ifdef _WIN32
        throw Failure{"on Windows the ordinary volume is given by its drive letter (E or \\\\.\\E:): '" + target + "'", 2};
#else
        throw Failure{"no free drive letter to map " + target + " to (UDISK_DRIVE_A to UDISK_DRIVE_Z are all set)", 2};
#endif
    }
    return mapped;
}

void formatOrdinary(Session& session, const VolumeOptions& o) {
    const std::string target = o.target.empty() ? session.devicePath() : o.target;
    checkLabel(o.label, o.fileSystem);
    const char letter = driveLetter(target);
    session.useDevice(target);
    confirm(session, "the volume " + target + " is erased (formatted " + o.fileSystem +
                         "); everything stored there is lost");
    runFlow(session, "cmdFormatOrdinaryPartition", target, Json{{"fileSystem", o.fileSystem}, {"label", o.label}},
            [&] { return cmdFormatOrdinaryPartition(letter, fileSystemCode(o.fileSystem), o.label.c_str()); });
}

}  // namespace

void addVolumeCommands(CLI::App& app, Session& session) {
    CLI::App* volume = addGroup(app, session, "volume", "Prepare volumes: lay out and format (erases them)");

    auto [create, c] = addCommand<VolumeOptions>(
        *volume, session, "create-encrypted",
        "Create the encrypted partition of the unit behind PATH (erases it and its companion area)", createEncrypted);
    create->add_option("PATH", c.target, "Volume path (\\\\.\\E:, /dev/sdb, virtual:DIR); default: --device")
        ->type_name("DEVICE");
    create->add_option("--fs", c.fileSystem, "File system of the encrypted partition")
        ->required()
        ->check(CLI::IsMember({"fat", "fat32", "ntfs"}));
    create->add_option("--label", c.label, "Volume label (also of the FAT companion area: at most 11 bytes)");

    auto [format, f] = addCommand<VolumeOptions>(*volume, session, "format",
                                                 "Lay out and format an ordinary volume (erases it)", formatOrdinary);
    format->add_option("TARGET", f.target,
                       "Drive letter (E) or device path (/dev/sdb: mapped through UDISK_DRIVE_<X>; virtual:DIR); "
                       "default: --device")
        ->type_name("DEVICE");
    format->add_option("--fs", f.fileSystem, "File system")->required()->check(CLI::IsMember({"fat", "fat32", "ntfs"}));
    format->add_option("--label", f.label, "Volume label (FAT: 11 bytes; NTFS: 32 characters)");
}

}  // namespace udisk::cli
