// SPDX-License-Identifier: Apache-2.0
// The volume journal: what a volume command is about to do to a device,
// written before its first change, so that nothing is lost however the
// command ends (the partition table as it was), and held while the command
// runs, so that a second one on the same device refuses to start. A
// virtual device keeps it in its directory; a real device in the tool's
// state directory, by the device's USB identity.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "os/os.h"

namespace udisk::cli::journal {

struct Record {
    std::string operation;               // "volume create-encrypted" or "volume format"
    std::string device;                  // the device path the command was given
    long long process = 0;               // the process that wrote it
    std::string host;                    // and its machine
    std::string started;                 // when, in the machine's local time
    bool switchesTable = false;          // the command switches the partition table (create-encrypted)
    std::vector<unsigned char> entries;  // the partition table as read before: two bytes an entry
    std::string fileSystem, label;

    Json toJson() const;
    // Nothing for a document that is not a journal of this tool.
    static std::optional<Record> fromJson(const Json& document);
};

// Where the journal of the device at `path` lives. `handle` is open on it:
// a real device's journal is named by the device's USB identity.
std::string locate(const std::string& path, DeviceHandle handle);

// True when the tool keeps journals of real devices at all (so that other
// commands need not ask a device for its identity to look for one).
bool anyRealDeviceJournals();

// The record in a journal file; nothing when it cannot be read.
std::optional<Record> read(const std::string& file);

enum class State { None, Running, Interrupted };
struct Found {
    State state = State::None;
    std::string file;
    std::optional<Record> record;  // empty when the file cannot be read (still being written)
};
Found inspect(const std::string& file);

// A volume command that holds the journal of the device at `path` now. A
// virtual device's journal is found by its directory; a real device's (named
// by an identity only the device tells) by the path its command was given,
// `given` or `path`, so that no request has to wait for the running flow.
std::optional<Found> runningOn(const std::string& path, const std::string& given);

// What a journal found by another command means, in the user's words, with
// the command that mends it.
std::string describe(const Found& found);

// A journal written and held for one run of a volume command.
class Claim {
public:
    // Writes `record` to `file` and holds it. Throws Failure (status 1) when
    // another run holds it, or an interrupted run left the table switched.
    Claim(const std::string& file, const Record& record);
    // The command ended and nothing is left to put back: the journal goes.
    void finish();
    // The table could not be put back: the journal stays for volume recover.
    void keep();
    const Record& record() const { return record_; }
    const std::string& file() const { return file_; }

private:
    os::HeldFile held_;
    std::string file_;
    Record record_;
};

// A record of this process for a command about to run on `device`.
Record newRecord(const std::string& operation, const std::string& device);

}  // namespace udisk::cli::journal
