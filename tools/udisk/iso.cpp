// SPDX-License-Identifier: Apache-2.0
// udisk iso write [--restore] FILE: an image file into the CD-ROM partition
// or the restore image area, with a progress bar and Ctrl-C to stop.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "progress.h"
#include "os/os.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

constexpr uint64_t kChunkBytes = 65536;  // the image writers' chunk (udiskapi.h)
constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kImageLimit = 0x100000000ull;

// What the progress callback sees of the running write, its context.
struct Write {
    std::optional<ProgressBar> bar;
    uint64_t written = 0;
    uint64_t total = 0;
};

int UDISK_CALL onProgress(void* context, uint64_t written, uint64_t total) {
    Write& write = *static_cast<Write*>(context);
    write.written = written;
    write.total = total;
    if (write.bar) write.bar->report(written, total);
    return terminal::endingSignal() != 0 ? 0 : 1;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string sizeOf(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? std::string() : std::to_string(size) + " bytes";
}

// How many bytes the area holds, where that can be known: the virtual
// device's state says it; a real device's CD-ROM partition is a CD-ROM unit
// whose size the system may show; its restore area is no unit at all.
std::optional<uint64_t> areaBytes(const std::string& device, bool restore, std::string& why) {
    if (isVirtualPath(device)) {
        const std::optional<Json> state = virtualState(device);
        const char* key = restore ? "restoreSectors" : "sectors";
        if (state && state->contains("cdrom") && (*state)["cdrom"].contains(key) &&
            (*state)["cdrom"][key].is_number_unsigned()) {
            return (*state)["cdrom"][key].get<uint64_t>() * kSectorBytes;
        }
        why = "the virtual device's state does not say";
        return std::nullopt;
    }
    if (restore) {
        why = "the system shows no unit for the restore image area";
        return std::nullopt;
    }
    return os::cdromUnitBytes(device, why);
}

// Refuses an image the area cannot hold before the first chunk: a write
// that runs out of room fails part way, with the area partly written.
void checkRoom(Session& session, const std::string& file, bool restore, const std::string& area) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return;  // the library says what is wrong with the file
    std::string why;
    const std::optional<uint64_t> room = areaBytes(session.devicePath(), restore, why);
    if (!room) {
        session.warn("the size of the " + area + " cannot be checked (" + why +
                     "): an image too large for it fails part way");
        return;
    }
    // Whole chunks go to the device, the last one filled up.
    const uint64_t needed = (static_cast<uint64_t>(size) + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
    if (needed > *room) {
        throw Failure{
            file + " is " + byteText(size) + " (" + std::to_string(size) + " bytes), more than the " + area +
                " holds: " + byteText(*room) + " (" + std::to_string(*room) + " bytes); nothing was written",
            kUsage,
            Json{{"file", file}, {"bytes", size}, {"areaBytes", *room}, {"area", restore ? "restore" : "cdrom"}}};
    }
}

struct IsoWriteOptions {
    std::string file;
    bool restore = false;
};

void isoWrite(Session& session, const IsoWriteOptions& o) {
    const std::string& file = o.file;
    const bool restore = o.restore;
    const std::string area = restore ? "restore image area" : "CD-ROM partition";
    const std::string command = restore ? "UdiskWriteRestoreISO" : "UdiskWriteISO";
    // A virtual device's state exists once it is opened; a real device's unit is there before.
    if (!isVirtualPath(session.devicePath())) checkRoom(session, file, restore, area);
    DeviceHandle device = session.device();
    if (isVirtualPath(session.devicePath())) checkRoom(session, file, restore, area);

    Write write;
    if (terminal::stderrIsTerminal() && !session.options.quiet) {
        write.bar.emplace([](const std::string& text) { std::cerr << text << std::flush; }, now);
    }
    terminal::catchEnding(nullptr, true);  // a second signal ends the tool at once
    const double start = now();
    const int result = (restore ? UdiskWriteRestoreISO : UdiskWriteISO)(device, file.c_str(), onProgress, &write);
    const double seconds = now() - start;
    const int signal = terminal::endingSignal();
    terminal::releaseEnding();
    if (write.bar) write.bar->finish();

    const uint64_t written = write.written;
    const Failure base = result < 0 ? failureOf(result, command) : Failure{};
    Json detail = base.detail;
    detail["file"] = file;
    detail["area"] = restore ? "restore" : "cdrom";
    detail["written"] = written;
    detail["total"] = write.total;
    detail["partlyWritten"] = written > 0 && result != UDISK_OK;
    auto failure = [&](const std::string& message, int status) { return Failure{message, status, detail}; };
    const std::string partly = written > 0 ? "; the " + area + " is now partly written" : "";
    std::error_code ec;
    if (result == UDISK_E_CANCELLED) {
        // The status tells a shell the tool was interrupted (130 for Ctrl-C).
        throw failure("cancelled after " + std::to_string(written) + " of " + std::to_string(write.total) +
                          " bytes: the " + area + " is now partly written; write the whole image again",
                      terminal::endingStatus(signal));
    }
    if (result == UDISK_E_NO_PARTITION) {
        throw failure(
            "the device has no CD-ROM partition (bit 1 of the partition flags is clear; see udisk partitions)", 1);
    }
    if (result == UDISK_E_IMAGE_SIZE) {
        throw failure(file + " is " + sizeOf(file) + ": an image must be smaller than 4 GiB (" +
                          std::to_string(kImageLimit) + " bytes)",
                      2);
    }
    if (result == UDISK_E_IMAGE_FILE) {
        if (!std::filesystem::exists(file, ec)) throw failure("image file not found: " + file, 2);
        // The library's record names what the file is when it is no regular
        // file ("cmdWriteISO image is a FIFO, not a regular file"), else
        // what the system said or how the file ended.
        const UdiskCallInfo info = lastCallInfo();
        const std::string detail = info.detail, irregular = ", not a regular file";
        const size_t is = detail.find(" image is "), end = detail.rfind(irregular);
        if (is != std::string::npos && end != std::string::npos && end + irregular.size() == detail.size()) {
            const size_t kind = is + std::strlen(" image is ");
            throw failure(file + " is " + detail.substr(kind, end - kind) + ": an image must be a regular file", 2);
        }
        const std::string reason = *info.systemText ? std::string(" (") + info.step + ": " + info.systemText + ")"
                                   : detail.empty() ? std::string()
                                                    : " (" + detail + ")";
        throw failure("cannot read the image file " + file + reason + partly, 1);
    }
    if (result < 0) {
        Failure failed = base;
        if (written > 0) failed.message += " after " + std::to_string(written) + " bytes" + partly;
        failed.detail = detail;
        throw failed;
    }

    const uint64_t total = write.total;
    std::ostringstream text;
    const uint64_t chunks = (total + kChunkBytes - 1) / kChunkBytes;
    text << "wrote " << total << " bytes (" << byteText(total) << ") to the " << area << " in " << chunks
         << (chunks == 1 ? " chunk" : " chunks");
    session.print(Json{{"area", restore ? "restore" : "cdrom"},
                       {"file", file},
                       {"bytes", total},
                       {"chunks", chunks},
                       {"seconds", seconds}},
                  text.str());
}

}  // namespace

void addIsoCommands(CLI::App& app, Session& session) {
    CLI::App* iso = addGroup(app, session, "iso", "Write CD-ROM images");
    auto [write, options] = addCommand<IsoWriteOptions>(
        *iso, session, "write",
        "Write an image file (smaller than 4 GiB) into the CD-ROM partition; Ctrl-C stops the write", isoWrite);
    write->add_flag("--restore", options.restore, "Write into the restore image area instead");
    write->add_option("FILE", options.file, "the image file, for example an ISO 9660 image")
        ->required()
        ->type_name("FILE");
}

}  // namespace udisk::cli
