// SPDX-License-Identifier: Apache-2.0
// udisk list: the attached USB mass-storage devices the system shows, and
// the virtual devices the tool knows (its default one, and the one --device
// or UDISK_DEVICE names), with whether each is one of the maker's devices.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include "cli.h"
#include "os/os.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// Builds one record per device, fills in what can be learned about it, and renders the finished
// records as both JSON and text for the session to print. Attached devices come from
// os::findDevices with their USB data already in place, so probing adds the maker verdict or a
// note; virtual devices are opened and asked for the same fields through the library. A device
// that cannot be opened or queried gets a note in its own record, so it does not stop the rest of
// the listing. Watching reuses the JSON rendering for single events and keeps a map of the devices
// present, because a departed device can no longer be looked up.
struct Listed {
    os::FoundDevice found;
    bool isVirtual = false;
    bool isDefault = false;
    bool selected = false;
    std::optional<bool> maker;  // unset: not checked
    std::string note;           // why not checked, or what the check met
};

// The tag query: one read of 5 bytes; nothing changes on the device.
void checkMaker(Listed& entry, DeviceHandle device) {
    // UDISK_E_ANSWER counts as a definite "no". Any other failure says nothing about the maker, so
    // `maker` stays unset and is shown as null in JSON and "not checked" in text, with the reason
    // in the note.
    const int r = cmdIsQueltDev(device);
    if (r == UDISK_OK || r == UDISK_E_ANSWER) {
        entry.maker = r == UDISK_OK;
    } else {
        entry.note = "the tag query failed: " + failureOf(r, "cmdIsQueltDev").message;
    }
}

void probeNode(Listed& entry) {
    bool denied = false;
    // Tested before OpenDevice so that a plain permission problem is reported in the system's own
    // words, with the access hint added only when the refusal was about rights.
    if (std::string problem = os::nodeAccessProblem(entry.found.node, &denied); !problem.empty()) {
        entry.note = "cannot open " + entry.found.node + ": " + problem;
        if (denied) entry.note += "; " + os::accessHint();
        return;
    }
    DeviceHandle device = OpenDevice(entry.found.node.c_str());
    if (device == UDISK_INVALID_HANDLE) {
        // Read straight after the failed open, since it describes the last call. Both texts are
        // dereferenced without a null test; an empty one adds neither itself nor its separator.
        const UdiskCallInfo info = lastCallInfo();
        entry.note = "cannot open " + entry.found.node + (*info.systemText ? std::string(": ") + info.systemText : "") +
                     (*info.hint ? std::string("; ") + info.hint : "");
        return;
    }
    checkMaker(entry, device);
    CloseDevice(device);
}

// A virtual device answers everything the system would tell of a real one.
void probeVirtual(Listed& entry) {
    // sizeof counts the prefix's closing zero byte, hence the minus one: "virtual:/tmp/d" gives
    // "/tmp/d". The node must start with the prefix, which holds for the paths list() passes in.
    const std::string directory = entry.found.node.substr(sizeof kVirtualPrefix - 1);
    std::error_code ec;
    // Returning here keeps a mere listing from creating the device. An error while looking is
    // treated like a missing file, because exists() then returns false.
    if (!std::filesystem::exists(std::filesystem::path(directory) / "device.json", ec)) {
        entry.note = "not created yet: the first command on it creates it";
        return;
    }
    DeviceHandle device = OpenDevice(entry.found.node.c_str());
    if (device == UDISK_INVALID_HANDLE) {
        entry.note = "cannot open: its state is damaged or unreadable";
        return;
    }
    unsigned short vid = 0, pid = 0;
    unsigned char sn[9] = {};
    if (cmdGetDevVidPidSn(device, &vid, &pid, sn) == UDISK_OK) {
        entry.found.vendorId = vid;
        entry.found.productId = pid;
        // The bound on n ends the scan even when all nine bytes are used and no zero follows;
        // "AB12" and a zero give n = 4.
        size_t n = 0;
        while (n < sizeof sn && sn[n] != 0) ++n;
        entry.found.serialNumber.assign(reinterpret_cast<const char*>(sn), n);
    }
    char vendor[16] = {}, product[16] = {};
    if (cmdGetDevVenderProduct(device, vendor, product) == UDISK_OK) {
        entry.found.vendor = vendor;
        entry.found.product = product;
    }
    // A negative result leaves `sectors` unset, so the capacity is null in JSON and has no line in
    // text; zero is kept as a real count.
    if (int sectors = cmdGetTotalSectorCnt(device); sectors >= 0) entry.found.sectors = static_cast<unsigned>(sectors);
    checkMaker(entry, device);
    CloseDevice(device);
}

// Text from the system as the tool shows it: bytes that are not UTF-8, and
// (in plain text) control characters, become \xNN, so a device's strings
// can neither break the JSON document nor send escape sequences to the
// terminal.
std::string shown(const std::string& text, bool controls) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte alone sets the expected length. 0 marks bytes that cannot start a
        // character: continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1 (overlong forms only), and
        // 0xF5 upwards (past U+10FFFF).
        size_t length = c < 0x80                 ? 1
                        : c >= 0xC2 && c <= 0xDF ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
        // The size test comes first because substr would silently shorten a character cut off at
        // the end. On a bad sequence only its first byte is escaped and the scan resumes at the
        // next one: the bytes C3 28 come out as \xC3 followed by "(".
        if (length > 1 &&
            (i + length > text.size() || !os::validArgumentText(std::string_view(text).substr(i, length)))) {
            length = 0;
        }
        if (length == 0) {
            escape(c);
            ++i;
        } else if (length == 1 && controls && (c < 0x20 || c == 0x7F)) {
            // An escape byte 0x1B becomes \x1B here. JSON callers pass `controls` as false, since
            // the JSON serializer escapes control characters itself.
            escape(c);
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// Unknown values are written as null rather than left out, so a reader finds the same keys for
// each device; just "defaultVirtualDevice" and "note" depend on the entry.
Json toJson(const Listed& e) {
    auto text = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(shown(s, false)); };
    // The capacity is multiplied by 512ull to stay clear of 32-bit overflow: 8388608 sectors are
    // 4294967296 bytes, one more than 32 bits can hold.
    Json out{{"device", shown(e.found.node, false)},
             {"kind", e.isVirtual ? "virtual" : "usb"},
             {"blockNode", text(e.found.blockNode)},
             {"vendorId", e.found.vendorId ? Json(*e.found.vendorId) : Json(nullptr)},
             {"productId", e.found.productId ? Json(*e.found.productId) : Json(nullptr)},
             {"serialNumber", text(e.found.serialNumber)},
             {"vendor", text(e.found.vendor)},
             {"product", text(e.found.product)},
             {"sectors", e.found.sectors ? Json(*e.found.sectors) : Json(nullptr)},
             {"capacityBytes", e.found.sectors ? Json(*e.found.sectors * 512ull) : Json(nullptr)},
             {"makersDevice", e.maker ? Json(*e.maker) : Json(nullptr)},
             {"selected", e.selected}};
    if (e.isVirtual) out["defaultVirtualDevice"] = e.isDefault;
    if (!e.note.empty()) out["note"] = shown(e.note, false);
    return out;
}

std::string toText(const Listed& e) {
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : shown(s, true); };
    std::vector<std::string> tags;
    if (!e.found.blockNode.empty()) tags.push_back("block node " + shown(e.found.blockNode, true));
    if (e.isDefault) tags.push_back("default virtual device");
    if (e.selected) tags.push_back("selected");
    std::ostringstream text;
    text << shown(e.found.node, true);
    // The first tag opens the bracket and later ones add a comma, as in " (default virtual device,
    // selected)"; the next line closes it only if there was a tag.
    for (size_t i = 0; i < tags.size(); ++i) text << (i == 0 ? " (" : ", ") << tags[i];
    text << (tags.empty() ? "\n" : ")\n");
    if (e.isVirtual && !e.found.vendorId) {
        // A virtual device that could not be opened has nothing more to show.
        text << "  " << shown(e.note, true) << "\n";
        return text.str();
    }
    if (e.found.vendorId && e.found.productId) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "0x%04X / 0x%04X", *e.found.vendorId, *e.found.productId);
        text << "  USB vid / pid:    " << ids << "\n";
    }
    text << "  serial number:    " << orDash(e.found.serialNumber) << "\n"
         << "  vendor:           " << orDash(e.found.vendor) << "\n"
         << "  product:          " << orDash(e.found.product) << "\n";
    if (e.found.sectors) {
        // The division rounds down to whole MiB: 4095 sectors are 2096640 bytes and show as 1 MiB.
        text << "  capacity:         " << *e.found.sectors << " sectors (" << *e.found.sectors * 512ull / (1024 * 1024)
             << " MiB)\n";
    }
    text << "  maker's device:   " << (e.maker ? (*e.maker ? "yes" : "no") : "not checked");
    if (!e.note.empty()) text << " (" << shown(e.note, true) << ")";
    text << "\n";
    return text.str();
}

void list(Session& session, bool probe) {
    const std::string selected = session.devicePath();
    std::vector<Listed> entries;
    for (os::FoundDevice& found : os::findDevices()) {
        Listed entry;
        entry.found = std::move(found);
        // Either name selects the device, so choosing its block node marks the entry listed under
        // its generic node. The comparison is on the exact text; another path leading to the same
        // node does not match.
        entry.selected = entry.found.node == selected || entry.found.blockNode == selected;
        // Tested before `probe`, so such a node is not opened even when probing is on, and this
        // reason takes precedence over "--no-probe".
        if (entry.found.unsafeNode) {
            entry.note =
                "not opened: the system names its node " + entry.found.node + ", which is not a plain name below /dev";
        } else if (probe) {
            probeNode(entry);
        } else {
            entry.note = "--no-probe";
        }
        entries.push_back(std::move(entry));
    }
    const std::string defaultPath = defaultDevicePath();
    std::vector<std::string> virtualPaths{defaultPath};
    // The default path is already in the list, so a selected virtual device is added only when it
    // differs and none appears twice.
    if (isVirtualPath(selected) && selected != defaultPath) virtualPaths.push_back(selected);
    for (const std::string& path : virtualPaths) {
        Listed entry;
        entry.found.node = path;
        entry.isVirtual = true;
        entry.isDefault = path == defaultPath;
        entry.selected = path == selected;
        // Runs whatever `probe` says: --no-probe concerns attached devices only.
        probeVirtual(entry);
        entries.push_back(std::move(entry));
    }

    Json devices = Json::array();
    std::string text;
    for (const Listed& e : entries) {
        devices.push_back(toJson(e));
        text += toText(e);
    }
    session.print(Json{{"devices", devices}}, text);
}

// One line (one JSON object with --json) for a device that arrived or left.
void printChange(Session& session, const os::FoundDevice& found, bool arrived) {
    Listed entry;
    entry.found = found;
    Json object = toJson(entry);
    // A fresh entry has no maker verdict and `selected` false; printed, they would look like
    // findings about the device.
    object.erase("makersDevice");
    object.erase("selected");
    if (session.options.json) {
        Json line{{"event", arrived ? "arrived" : "left"}};
        for (auto it = object.begin(); it != object.end(); ++it) line[it.key()] = it.value();
        // dump() without an indent keeps the object on one line, as line breaks inside strings are
        // escaped. It throws on text that is not UTF-8, which shown() has already replaced.
        os::writeDocument(line.dump() + "\n");
        return;
    }
    std::ostringstream text;
    text << (arrived ? "arrived: " : "left:    ") << shown(found.node, true);
    if (!found.blockNode.empty()) text << " (block node " << shown(found.blockNode, true) << ")";
    if (found.vendorId && found.productId) {
        char ids[32];
        std::snprintf(ids, sizeof ids, " 0x%04X / 0x%04X", *found.vendorId, *found.productId);
        text << ids;
    }
    for (const std::string* s : {&found.vendor, &found.product, &found.serialNumber}) {
        if (!s->empty()) text << " " << shown(*s, true);
    }
    // endl flushes, so a program reading through a pipe gets the event when it happens.
    std::cout << text.str() << std::endl;
}

// Follows arrivals and departures until Ctrl-C (or SIGTERM, SIGHUP), which
// ends the tool with 130 (143, 129).
[[noreturn]] void watch(Session& session) {
    // Keyed by node. A removal brings only the node's name, so the details for its line must come
    // from here.
    std::map<std::string, os::FoundDevice> present;
    for (os::FoundDevice& found : os::findDevices()) present[found.node] = std::move(found);
    terminal::catchEnding(nullptr, true);  // a second signal ends the tool at once
    // The events are the command's result: they come under --quiet too; the note that it started does not.
    auto ready = [&session] {
        if (!session.options.quiet) {
            std::cerr << "udisk: watching for USB mass-storage devices to arrive or leave (Ctrl-C ends)" << std::endl;
        }
    };
    // Blocks until a signal is seen or watching fails. On Linux the callbacks run inside its loop
    // on this thread, so `present` needs no lock, and the signal is checked at least about every
    // 250 ms while idle.
    const std::string problem = os::watchDevices(
        ready, [] { return terminal::endingSignal() != 0; },
        [&](const std::string& node, bool arrived) {
            if (arrived) {
                // The event names just the node, so a new scan supplies the details. A node the
                // scan does not list, such as a SCSI disk that is not USB, is neither printed nor
                // remembered, and its departure stays silent too.
                for (os::FoundDevice& found : os::findDevices()) {
                    if (found.node != node) continue;
                    // Must come before the move below, which empties `found`.
                    printChange(session, found, true);
                    present[node] = std::move(found);
                }
            } else if (auto it = present.find(node); it != present.end()) {
                // Printed before the erase, which destroys the record it refers to.
                printChange(session, it->second, false);
                present.erase(it);
            }
        });
    const int signal = terminal::endingSignal();
    terminal::releaseEnding();
    // Thrown only after the signal handling is released, so the failure is reported under normal
    // signal behaviour.
    if (!problem.empty()) throw Failure{"cannot watch for devices: " + problem, kUsage};
    std::cout.flush();
    std::exit(terminal::endingStatus(signal));
}

struct ListOptions {
    bool noProbe = false;
    bool watch = false;
};

}  // namespace

void addListCommands(CLI::App& app, Session& session) {
    // The flags below are bound to fields of `options` and written during parsing, after this
    // function has returned, so addCommand has to keep that object alive until the callback runs.
    auto [command, options] = addCommand<ListOptions>(
        app, session, "list",
        "List the attached USB mass-storage devices and the virtual devices the tool knows, with USB ids, "
        "serial number, strings, capacity and whether each is one of the maker's devices",
        [](Session& s, const ListOptions& o) {
            if (o.watch) watch(s);
            list(s, !o.noProbe);
        });
    command->add_flag("--no-probe", options.noProbe,
                      "Do not send the tag query to attached devices (the maker check needs it)");
    command->add_flag("--watch", options.watch,
                      "Then print a line (with --json a JSON object per line) as a USB mass-storage device arrives "
                      "or leaves, until Ctrl-C (exit status 130)");
}

}  // namespace udisk::cli
