// SPDX-License-Identifier: Apache-2.0
// udisk volume create-encrypted|format|recover: volume preparation. Both
// flows erase data, so they say what they will erase and ask first
// (confirm); --yes answers for scripts. Each writes the volume journal
// before its first change and stops cleanly on a signal; recover puts back
// what an interrupted one left.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "cli.h"
#include "journal.h"
#include "progress.h"
#include "terminal.h"
#include "text.h"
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
        throw Failure{
            "a FAT label must be stored in the OEM code page"
#ifndef _WIN32
            " (mkfs.fat takes ASCII labels only)"
#endif
            ": '" +
                label + "'",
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

// The flows' pauses (the library's, known in advance), each phase with
// what follows it up to the next, in seconds; the formats' work comes on top.
constexpr double kFormatWork = 1.0;
std::vector<Phase> createPlan(const std::string& fileSystem, double scale) {
    return {{"switching the partition table for the first pass", 1.0 * scale},
            {"writing the boot record and layout", 6.5 * scale},
            {"formatting fat", 4.0 * scale + kFormatWork},
            {"switching the partition table for the second pass", 2.0 * scale},
            {"writing the boot record and layout", 6.5 * scale},
            {"formatting " + fileSystem, 3.0 * scale + kFormatWork},
            {"restoring the partition table", 0.0}};
}
std::vector<Phase> formatPlan(const std::string& fileSystem, double scale) {
    return {{"writing the boot record and layout", 6.5 * scale},
            {"formatting " + fileSystem, 2.0 * scale + kFormatWork}};
}

// How the library scales its pauses for the device: a virtual device's setting, a real one's as they are.
double pauseScale(const std::string& device) {
    const std::optional<Json> state = virtualState(device);
    if (state && state->contains("settings") && (*state)["settings"].contains("pauseScale") &&
        (*state)["settings"]["pauseScale"].is_number()) {
        return std::clamp((*state)["settings"]["pauseScale"].get<double>(), 0.0, 1.0);
    }
    return 1.0;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// What the running flow traces: its phases ("volume: ..."), shown as they
// start (on a terminal above a bar that moves with the clock; neither under
// --quiet). Every line goes on to the --trace receiver.
struct FlowView {
    std::mutex mutex;
    bool show = true;
    std::vector<std::string> phases;
    std::optional<PhaseBar> bar;
    TraceSink previous = nullptr;
};
FlowView* g_view = nullptr;

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

void UDISK_CALL onFlowTrace(const wchar_t* line) {
    const std::string text = withoutLineEnd(text::utf8(line));
    {
        std::lock_guard<std::mutex> lock(g_view->mutex);
        if (text.rfind(kPhasePrefix, 0) == 0) {
            const std::string phase = text.substr(sizeof kPhasePrefix - 1);
            g_view->phases.push_back(phase);
            if (g_view->bar) {
                g_view->bar->begin(phase);
            } else if (g_view->show) {
                std::cerr << "udisk: " << phase << "\n";
            }
        }
    }
    if (g_view->previous) g_view->previous(line);
}

// The signal handler's part: ask the flow to stop, say so once.
const char* g_stopNotice = "";
volatile std::sig_atomic_t g_noticed = 0;
void onEndingSignal() {
    UdiskStopVolumeFlow(UDISK_STOP_NOW);
    if (!g_noticed) {
        g_noticed = 1;
        terminal::writeFromHandler(g_stopNotice);
    }
}

std::string signalName(int signal) {
    switch (signal) {
        case 2: return "an interrupt (Ctrl-C)";
        case 15: return "a termination signal (SIGTERM)";
        case 1: return "a hang-up (SIGHUP: the terminal went away)";
        default: return "signal " + std::to_string(signal);
    }
}

// Whether the device's partition table reads as `entries` now.
bool tableIs(const std::string& path, const std::vector<unsigned char>& entries) {
    try {
        const DeviceHandle handle = openDevice(path, true, true);
        unsigned char table[16] = {}, count = 0;
        const int read = cmdGetPartTbl(handle, table, &count);
        CloseDevice(handle);
        return read == UDISK_OK && std::vector<unsigned char>(table, table + 2 * count) == entries;
    } catch (const Failure&) {
        return false;
    }
}

// Why the layout failed, from the flow's record: "<step> failed: <the
// system's reason>", and who holds the volume.
std::string layoutReason(const UdiskCallInfo& info) {
    const std::string prefix = "volume layout: ";
    auto unprefixed = [&](std::string text) { return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text; };
    std::string reason;
    if (*info.step)
        reason = unprefixed(info.step) + " failed" + (*info.systemText ? std::string(": ") + info.systemText : "");
    if (*info.detail) reason += (reason.empty() ? "" : "; ") + unprefixed(info.detail);
    return reason;
}

// A volume command running on the device (at `path`, given as `given`) is
// refused at once: the device is its own until its flow ends.
void refuseWhileRunning(const std::string& path, const std::string& given) {
    if (const std::optional<journal::Found> running = journal::runningOn(path, given)) {
        Failure failure{journal::describe(*running) + "; nothing was changed", kRefused};
        failure.detail["journal"] = running->file;
        if (running->record) failure.detail["journalRecord"] = running->record->toJson();
        throw failure;
    }
}

struct Flow {
    std::string call;       // the export
    std::string operation;  // the command, as the journal names it
    std::string device;     // as the user gave it
    std::string path;       // the device path behind it
    bool switchesTable = false;
    std::vector<Phase> plan;
    Json result;
    std::function<int()> run;
};

// Signals caught and the flow armed for a stop, for as long as it lives:
// from before the journal is written until the outcome is known.
class StopOnSignal {
public:
    explicit StopOnSignal(bool switchesTable) {
        g_stopNotice = switchesTable ? "\nudisk: stopping after the step in progress; the partition table is put back "
                                       "next (another interrupt changes nothing; the step ends by itself)\n"
                                     : "\nudisk: stopping after the step in progress\n";
        g_noticed = 0;
        UdiskStopVolumeFlow(UDISK_STOP_ARM);
        terminal::catchEnding(onEndingSignal, false);
    }
    ~StopOnSignal() { release(); }
    // The signal that came, if any, once the work is over.
    int release() {
        if (!armed_) return signal_;
        armed_ = false;
        UdiskStopVolumeFlow(UDISK_STOP_OFF);
        signal_ = terminal::endingSignal();
        terminal::releaseEnding();
        return signal_;
    }

private:
    bool armed_ = true;
    int signal_ = 0;
};

// Runs a flow: refused while another run holds the device; else the
// journal first (the table as it is, and the claim on the device), then the
// flow with its phases shown, a stop on request when a signal comes, and
// the journal settled by what the table reads afterwards.
void runFlow(Session& session, Flow& f) {
    session.useDevice(f.device);
    // A run in progress holds the device for its whole flow, so that a
    // request of this one would wait for it to end: refuse at once instead.
    refuseWhileRunning(f.path, f.device);
    journal::Record record = journal::newRecord(f.operation, f.device);
    record.switchesTable = f.switchesTable;
    record.fileSystem = f.result["fileSystem"].get<std::string>();
    record.label = f.result["label"].get<std::string>();
    std::string file;
    {
        // Identity and table, then the device is let go: the flow opens (and locks) it itself.
        const DeviceHandle handle = openDevice(f.path, session.options.trace, session.options.quiet);
        try {
            file = journal::locate(f.path, handle);
            if (f.switchesTable) {
                unsigned char table[16] = {}, count = 0;
                check(cmdGetPartTbl(handle, table, &count), "cmdGetPartTbl");
                record.entries.assign(table, table + 2 * count);
            }
        } catch (...) {
            CloseDevice(handle);
            throw;
        }
        CloseDevice(handle);
    }
    // Until here a signal ends the tool as usual (a wait for a device that
    // another program uses included): nothing was changed yet.
    StopOnSignal stop(f.switchesTable);
    journal::Claim claim(file, record);

    FlowView view;
    view.show = !session.options.quiet;
    if (view.show && terminal::stderrIsTerminal()) {
        view.bar.emplace([](const std::string& text) { std::cerr << text << std::flush; }, now, f.plan,
                         terminal::terminalColumns());
    }
    g_view = &view;
    view.previous = SetTraceSink(onFlowTrace);
    std::mutex waitMutex;
    std::condition_variable wake;
    bool done = false;
    std::thread ticker;
    if (view.bar) {
        ticker = std::thread([&] {
            std::unique_lock<std::mutex> lock(waitMutex);
            while (!wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
                std::lock_guard<std::mutex> drawing(view.mutex);
                view.bar->tick();
            }
        });
    }
    const int code = f.run();
    const UdiskCallInfo flowInfo = lastCallInfo();  // before the table is read again
    {
        std::lock_guard<std::mutex> lock(waitMutex);
        done = true;
    }
    wake.notify_all();
    if (ticker.joinable()) ticker.join();
    if (view.bar) view.bar->finish();
    SetTraceSink(view.previous);
    g_view = nullptr;

    // The journal goes once the table reads as it was; else it stays for volume recover.
    const bool restored = !f.switchesTable || tableIs(f.path, record.entries);
    if (restored) {
        claim.finish();
    } else {
        claim.keep();
    }
    const int signal = stop.release();
    f.result["phases"] = view.phases;
    const auto phased = [&](const char* phase) {
        return std::find(view.phases.begin(), view.phases.end(), phase) != view.phases.end();
    };
    const bool laidOut = phased("writing the boot record and layout");
    const bool putBack = phased("restoring the partition table");
    const std::string notRestored = "; the partition table could not be put back: udisk volume recover " + f.device +
                                    " puts it back from the journal " + file;

    if (code == UDISK_OK) {
        std::string text =
            f.call == "cmdCreateEncryptedPartition" ? "created the encrypted partition on " : "formatted ";
        text += f.device + ": " + record.fileSystem + ", label '" + record.label + "'";
        if (signal != 0) {
            session.warn(signalName(signal) + " came after the last step: the command completed");
        }
        session.print(f.result, text);
        return;
    }
    Failure failure = failureFrom(flowInfo, code, f.call);
    if (code == UDISK_E_CANCELLED) {
        failure.message = "stopped on " + signalName(signal);
        if (f.switchesTable) {
            failure.message += !putBack  ? "; nothing was changed"
                               : laidOut ? "; the partition table was put back as it was, but the volume was already "
                                           "erased: run the command again to create the encrypted partition"
                                         : "; the partition table was put back as it was; nothing else was changed";
        } else {
            failure.message += laidOut ? "; the volume has a new partition but no file system: run volume format again"
                                       : "; nothing was changed";
        }
    } else if (code == UDISK_E_LAYOUT) {
        const std::string reason = layoutReason(flowInfo);
        failure.message = "the layout step failed" + (reason.empty() ? "" : ": " + reason);
        if (f.switchesTable && restored) failure.message += "; the partition table was put back";
    } else if (f.call == "cmdFormatOrdinaryPartition" && code == UDISK_E_NO_PARTITION) {
        // The ordinary volume's -10 is the opposite case: a partition too many.
        failure.message = "the device has a special partition (partition flag bits 0 to 3); nothing was written";
    } else if (code == UDISK_E_HANDLE) {
        failure.message = "cannot open " + f.device + " again part way";
        if (f.switchesTable && restored) failure.message += "; the partition table was put back";
    } else if (code == UDISK_E_FORMAT && f.switchesTable && restored) {
        failure.message += "; the partition table was put back";
    }
    if (!restored) {
        failure.message += notRestored;
        failure.exitStatus = kRefused;
    }
    if (signal != 0) failure.exitStatus = terminal::endingStatus(signal);
    for (const auto& [key, value] : f.result.items()) failure.detail[key] = value;
    if (!restored) failure.detail["journal"] = file;
    throw failure;
}

void createEncrypted(Session& session, const VolumeOptions& o) {
    const std::string path = o.target.empty() ? session.devicePath() : o.target;
    // The first pass formats FAT with the same label.
    checkLabel(o.label, "fat");
    checkLabel(o.label, o.fileSystem);
    session.useDevice(path);
    confirm(session, "the encrypted partition of " + path +
                         " and its companion area are erased (both are formatted: "
                         "fat, then " +
                         o.fileSystem + "); everything stored there is lost");
    Flow flow{"cmdCreateEncryptedPartition",
              "volume create-encrypted",
              path,
              path,
              true,
              createPlan(o.fileSystem, pauseScale(path)),
              Json{{"fileSystem", o.fileSystem}, {"label", o.label}},
              [&] { return cmdCreateEncryptedPartition(path.c_str(), fileSystemCode(o.fileSystem), o.label.c_str()); }};
    runFlow(session, flow);
}

// A drive letter ("E", "E:") as it is; a path through a letter mapped to it.
bool isDriveLetter(const std::string& target) {
    return (target.size() == 1 || (target.size() == 2 && target[1] == ':')) &&
           ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'));
}

char driveLetter(const std::string& target) {
    if (isDriveLetter(target)) return target[0];
    const char mapped = terminal::mapDrive(target);
    if (mapped == 0) {
#ifdef _WIN32
        throw Failure{"on Windows the ordinary volume is given by its drive letter (E or \\\\.\\E:): '" + target + "'",
                      2};
#else
        throw Failure{"no free drive letter to map " + target + " to (UDISK_DRIVE_A to UDISK_DRIVE_Z are all set)", 2};
#endif
    }
    return mapped;
}

// The device path a drive letter stands for, as the library finds it.
std::string letterPath(char letter) {
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
#ifdef _WIN32
    return std::string("\\\\.\\") + upper + ":";
#else
    const std::string name = std::string("UDISK_DRIVE_") + upper;
    const char* value = std::getenv(name.c_str());
    if (!value || !*value) {
        throw Failure{std::string("the drive letter ") + upper +
                          " stands for no device: on Linux a letter is the "
                          "device path in " +
                          name +
                          ", which is not set; give the disk's path (volume format "
                          "/dev/sdX) or set " +
                          name + "=/dev/sdX",
                      2};
    }
    return value;
#endif
}

void formatOrdinary(Session& session, const VolumeOptions& o) {
    const std::string target = o.target.empty() ? session.devicePath() : o.target;
    checkLabel(o.label, o.fileSystem);
    const std::string path = isDriveLetter(target) ? letterPath(target[0]) : target;
    const char letter = driveLetter(target);
    session.useDevice(target);
    confirm(session,
            "the volume " + target + " is erased (formatted " + o.fileSystem + "); everything stored there is lost");
    Flow flow{"cmdFormatOrdinaryPartition",
              "volume format",
              target,
              path,
              false,
              formatPlan(o.fileSystem, pauseScale(path)),
              Json{{"fileSystem", o.fileSystem}, {"label", o.label}},
              [&] { return cmdFormatOrdinaryPartition(letter, fileSystemCode(o.fileSystem), o.label.c_str()); }};
    runFlow(session, flow);
}

struct RecoverOptions {
    std::string target;
};

// volume recover: what an interrupted volume command left, put right from its journal.
void recover(Session& session, const RecoverOptions& o) {
    const std::string path = o.target.empty() ? session.devicePath() : o.target;
    session.useDevice(path);
    refuseWhileRunning(path, path);
    struct Device {
        DeviceHandle handle;
        ~Device() { CloseDevice(handle); }
    } device{openDevice(path, session.options.trace, session.options.quiet)};
    const std::string file = journal::locate(path, device.handle);
    os::HeldFile held;
    std::string problem;
    switch (held.take(file, problem)) {
        case os::HeldFile::Result::Missing:
            session.print(Json{{"recovered", false}},
                          "nothing to recover on " + path + ": no volume command was interrupted there");
            return;
        case os::HeldFile::Result::Busy:
            throw Failure{journal::describe(journal::inspect(file)) + "; nothing was changed", kRefused};
        case os::HeldFile::Result::Done: break;
        default: throw Failure{"cannot use the volume journal " + file + ": " + problem, kRefused};
    }
    const std::optional<journal::Record> record = journal::read(file);
    if (!record) {
        throw Failure{"the volume journal " + file + " cannot be read; look at it, then remove it", kRefused,
                      Json{{"journal", file}}};
    }
    Json out{{"recovered", true}, {"operation", record->operation}, {"journal", file}};
    std::string text;
    if (record->switchesTable) {
        const auto count = static_cast<unsigned char>(record->entries.size() / 2);
        check(cmdSetPartTbl(device.handle, record->entries.data(), count), "cmdSetPartTbl");
        unsigned char table[16] = {}, read = 0;
        check(cmdGetPartTbl(device.handle, table, &read), "cmdGetPartTbl");
        if (std::vector<unsigned char>(table, table + 2 * read) != record->entries) {
            throw Failure{"the partition table was written but reads otherwise; the journal " + file + " stays",
                          kRefused, out};
        }
        out["table"] = hex(record->entries.data(), record->entries.size());
        text = "put the partition table back as it was before the " + record->operation + " of " + record->started +
               " (process " + std::to_string(record->process) +
               "): " + hex(record->entries.data(), record->entries.size()) +
               "; the volume was left partly prepared: run " + record->operation + " again";
    } else {
        text = "cleared the note of the " + record->operation + " of " + record->started + " (process " +
               std::to_string(record->process) + "); the volume may have no file system: format it again";
    }
    if (!held.remove(problem)) session.warn("cannot remove the volume journal " + file + ": " + problem);
    session.print(out, text);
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
        ->check(oneOf({"fat", "fat32", "ntfs"}));
    create->add_option("--label", c.label, "Volume label (also of the FAT companion area: at most 11 bytes)");

    auto [recoverCommand, r] = addCommand<RecoverOptions>(
        *volume, session, "recover",
        "Put back what an interrupted create-encrypted or format left (the partition table), from its journal",
        recover);
    recoverCommand->add_option("PATH", r.target, "Volume path (\\\\.\\E:, /dev/sdb, virtual:DIR); default: --device")
        ->type_name("DEVICE");

    auto [format, f] = addCommand<VolumeOptions>(*volume, session, "format",
                                                 "Lay out and format an ordinary volume (erases it)", formatOrdinary);
    format
        ->add_option("TARGET", f.target,
                     "Drive letter (E) or device path (/dev/sdb: mapped through UDISK_DRIVE_<X>; virtual:DIR); "
                     "default: --device")
        ->type_name("DEVICE");
    format->add_option("--fs", f.fileSystem, "File system")->required()->check(oneOf({"fat", "fat32", "ntfs"}));
    format->add_option("--label", f.label, "Volume label (FAT: 11 bytes; NTFS: 32 characters)");
}

}  // namespace udisk::cli
