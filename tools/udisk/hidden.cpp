// SPDX-License-Identifier: Apache-2.0
// udisk hidden read|write|close, update begin|end, counter get|step|set: the
// hidden partitions, the update brackets and the add and cut counters.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "cli.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// Host units: 1 KiB blocks. Data moves in whole blocks, at most 64 of them
// per transfer, which every pass-through driver carries.
constexpr unsigned kBlockBytes = 1024;
// A full chunk is 64 * 1024 = 65536 bytes. Both transfer loops size their buffer from this, so a
// length rounded up to whole blocks still fits in it.
constexpr unsigned kChunkBlocks = 64;
// The highest block, 0x7FFFFFFF, doubles to 0xFFFFFFFE, which still fits in 32 bits; 0x80000000
// would not.
constexpr unsigned long long kAddressLimit = 0x80000000ull;  // addresses the library can double
constexpr unsigned kLastSlot = 5;                            // counter slots 0 to 5

// The address is kept as typed; hiddenWrite parses it and checks its range.
struct HiddenWriteOptions {
    bool limited = false;
    std::string address;
    std::string file;
};

// Here count is in bytes while address is in blocks of 1 KiB; both stay text until hiddenRead
// parses them.
struct HiddenReadOptions {
    bool limited = false;
    bool oob = false;
    std::string address;
    std::string count;
    std::string file;
};

// A refused hidden transfer: say where it stopped and what usually causes it.
int checkTransfer(int code, const std::string& call, const std::string& where) {
    // Codes of zero and above go through the ordinary check; a negative one ends in the throw
    // below, with the place added to its message.
    if (code >= 0) return check(code, call);
    Failure failure = failureOf(code, call);
    // The hint about a closed area or a wrong range is given only for a refused transfer. Other
    // failures get just the place, so that they don't point to the wrong cause.
    if (failure.exitStatus == kRefused && code == UDISK_E_TRANSFER) {
        failure.message += " " + where +
                           ": is the hidden area open (udisk role login hide-r or hide-rw) and the "
                           "range inside the partition (udisk hidden size)?";
    } else {
        failure.message += " " + where;
    }
    throw failure;
}

std::string areaName(bool limited) { return limited ? "limited hidden partition" : "hidden partition"; }

// Blocks [address, address + blocks) must all be addressable.
void checkSpan(unsigned long long address, unsigned long long bytes) {
    // Rounds up to whole blocks, so 1025 bytes count as 2. The sum below is done in 64 bits and
    // cannot wrap; one block at 0x7FFFFFFF gives exactly the limit and is accepted.
    const unsigned long long blocks = (bytes + kBlockBytes - 1) / kBlockBytes;
    if (address + blocks > kAddressLimit) {
        throw Failure{"the transfer reaches past block " + std::to_string(kAddressLimit - 1) +
                          ", the last one the device can be addressed at",
                      2};
    }
}

// An input read whole into memory is bounded by the room it may take; past
// this, a stream is written as it comes.
constexpr uint64_t kMostBuffered = 1ull << 30;

// The bytes the partition holds from block `address` on (its size is in KiB).
uint64_t roomFrom(DeviceHandle device, bool limited, unsigned address) {
    unsigned int size = 0;
    check(limited ? cmdGetLimitedHidePartSize(device, &size) : cmdGetHidePartSize(device, &size),
          limited ? "cmdGetLimitedHidePartSize" : "cmdGetHidePartSize");
    // Also catches a partition of size 0, and keeps the subtraction in the return from wrapping
    // below zero.
    if (address >= size) {
        throw Failure{"block " + std::to_string(address) + " is past the end of the " + areaName(limited) + " (" +
                          std::to_string(size) + " KiB: blocks 0 to " + std::to_string(size == 0 ? 0 : size - 1) +
                          "; udisk hidden size); nothing was written",
                      2};
    }
    // Widened before the arithmetic, because a partition of 4 GiB or more has a byte count that
    // does not fit in 32 bits. A size of 100 KiB and address 98 give 2048 bytes.
    return (uint64_t{size} - address) * kBlockBytes;
}

// Refuses, before the first request, an input longer than the partition holds from its block on.
void checkRoom(const std::string& name, uint64_t bytes, uint64_t room, bool limited, unsigned address) {
    // Compares what will really be sent, padding included: 1500 bytes need 2048, so they are
    // refused where only 1024 remain.
    const uint64_t padded = (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
    if (padded <= room) return;
    throw Failure{name + " has " + std::to_string(bytes) + " bytes, more than the " + std::to_string(room) +
                      " bytes the " + areaName(limited) + " holds from block " + std::to_string(address) +
                      " on; nothing was written",
                  2};
}

// Checks the length before the first transfer where it can be known: a regular file by its size,
// another input by reading it into memory. When the room is above kMostBuffered such an input is
// sent as it arrives, so an error can then come after some blocks have been written.
void hiddenWrite(Session& session, const HiddenWriteOptions& o) {
    const unsigned address = static_cast<unsigned>(parseNumber(o.address, 0, kAddressLimit - 1, "ADDRESS"));
    std::ifstream file;
    // Declared out here because in may point to it until the write loop ends.
    std::istringstream buffered;
    std::istream* in = &std::cin;
    if (o.file == "-") {
        terminal::binaryStdin();
    } else {
        file.open(o.file, std::ios::binary);
        if (!file) throw Failure{"cannot open " + o.file, 2};
        in = &file;
    }
    // The function and the name used in its error messages are picked by the same flag and must
    // stay paired.
    auto transfer = o.limited ? cmdLimitedHiddenPartWr : cmdHiddenPartWr;
    const char* name = o.limited ? "cmdLimitedHiddenPartWr" : "cmdHiddenPartWr";
    DeviceHandle device = session.device();
    const uint64_t room = roomFrom(device, o.limited, address);
    const std::string source = o.file == "-" ? std::string("standard input") : o.file;
    std::error_code ec;
    // A pipe or device file given as FILE is not a regular file, so it takes the same path as
    // standard input.
    if (o.file != "-" && std::filesystem::is_regular_file(o.file, ec)) {
        checkRoom(source, std::filesystem::file_size(o.file, ec), room, o.limited, address);
    } else if (room <= kMostBuffered) {
        // A stream has no size: it is read whole first, as far as the room and one byte more.
        std::string data(static_cast<size_t>(room) + 1, '\0');
        // Asking for one byte more than fits tells an input that just fills the room from one that
        // is too long. Reaching the end early sets eof and fail but not bad, so a short input is
        // no error here.
        in->read(data.data(), static_cast<std::streamsize>(data.size()));
        if (in->bad()) throw Failure{"cannot read " + source, 2};
        data.resize(static_cast<size_t>(in->gcount()));
        if (data.size() > room) {
            throw Failure{source + " is longer than the " + std::to_string(room) + " bytes the " + areaName(o.limited) +
                              " holds from block " + std::to_string(address) + " on; nothing was written",
                          2};
        }
        checkRoom(source, data.size(), room, o.limited, address);
        // From here the write loop reads the copy in memory, the original stream being used up.
        buffered.str(std::move(data));
        in = &buffered;
    }
    std::vector<unsigned char> chunk(kChunkBlocks * kBlockBytes);
    unsigned long long written = 0;
    unsigned block = address;
    for (;;) {
        // The last read usually comes up short and sets the fail bit, so gcount, not the stream
        // state, tells how much arrived.
        in->read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(in->gcount());
        // Ends an input whose length is a multiple of the chunk: after 65536 bytes the next read
        // gets nothing.
        if (got == 0) break;
        if (in->bad()) throw Failure{"cannot read " + o.file, 2};
        checkSpan(block, got);
        // The last block is filled up with zeros.
        const size_t padded = (got + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
        // With 1500 bytes read, 548 zeros fill the second block. Without this the tail would carry
        // bytes left in the buffer from the chunk before.
        std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(got), chunk.begin() + static_cast<std::ptrdiff_t>(padded),
                  0);
        checkTransfer(transfer(device, block, chunk.data(), static_cast<unsigned>(padded)), name,
                      "at block " + std::to_string(block) + " (after " + std::to_string(written) + " bytes)");
        // Counts input bytes without the padding, while block moves on by whole blocks. 70000
        // bytes go out as 64 and then 5 blocks, reported as 70000 bytes and 69 blocks.
        written += got;
        block += static_cast<unsigned>(padded / kBlockBytes);
        // A short chunk has been padded, so nothing may follow it; more data would land after the
        // zeros.
        if (got < chunk.size()) break;
    }
    // Reached when a read broke off with no bytes at all, which the loop takes for the end of the
    // input.
    if (in->bad()) throw Failure{"cannot read " + o.file, 2};
    if (written == 0) throw Failure{"nothing to write: " + o.file + " is empty", 2};
    std::ostringstream text;
    text << "wrote " << written << " bytes to the " << areaName(o.limited) << " at block " << address << " ("
         << (block - address) << (block - address == 1 ? " block)" : " blocks)");
    session.print(Json{{"partition", o.limited ? "limited" : "hidden"},
                       {"address", address},
                       {"bytes", written},
                       {"blocks", block - address}},
                  text.str());
}

// Arguments are checked before the device is asked for and before FILE is opened, since opening
// empties an existing file. The data goes out chunk by chunk, so only the spare records are held
// in memory in full.
void hiddenRead(Session& session, const HiddenReadOptions& o) {
    if (o.oob && o.limited) throw Failure{"--oob reads the spare records of the hidden partition only", 2};
    const unsigned address = static_cast<unsigned>(parseNumber(o.address, 0, kAddressLimit - 1, "ADDRESS"));
    const unsigned count = static_cast<unsigned>(parseNumber(o.count, 1, 0xFFFFFFFFull, "--count"));
    const bool toStdout = o.file == "-";
    // The result printed at the end would mix with the raw bytes on the same stream.
    if (toStdout && session.options.json) throw Failure{"--json cannot share standard output with the data", 2};
    // Applies to ordinary data only, where the count of bytes translates into blocks of 1 KiB.
    if (!o.oob) checkSpan(address, count);

    DeviceHandle device = session.device();
    std::ofstream file;
    std::ostream* out = &std::cout;
    if (toStdout) {
        // Sends out text already buffered before the stream changes to binary mode.
        std::cout.flush();
        terminal::binaryStdout();
    } else {
        file.open(o.file, std::ios::binary | std::ios::trunc);
        if (!file) throw Failure{"cannot create " + o.file, 2};
        out = &file;
    }
    try {
        if (o.oob) {
            // Spare records come as the device gives them, in one transfer.
            std::vector<unsigned char> data(count);
            checkTransfer(cmdHiddenPartRd_OOB(device, address, data.data(), count), "cmdHiddenPartRd_OOB",
                          "at block " + std::to_string(address));
            out->write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        } else {
            auto transfer = o.limited ? cmdLimitedHiddenPartRead : cmdHiddenPartRd;
            const char* name = o.limited ? "cmdLimitedHiddenPartRead" : "cmdHiddenPartRd";
            std::vector<unsigned char> chunk(kChunkBlocks * kBlockBytes);
            unsigned long long done = 0;
            unsigned block = address;
            while (done < count) {
                // For 70000 bytes the rounds want 65536 and then 4464; the second asks the device
                // for 5120 and drops the last 656. Only the final round can be partial, so block
                // stays in step with done.
                const unsigned long long want = std::min<unsigned long long>(count - done, chunk.size());
                // Whole blocks from the device; only the bytes asked for are kept.
                const unsigned padded = static_cast<unsigned>((want + kBlockBytes - 1) / kBlockBytes * kBlockBytes);
                checkTransfer(transfer(device, block, chunk.data(), padded), name, "at block " + std::to_string(block));
                out->write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(want));
                done += want;
                block += padded / kBlockBytes;
            }
        }
    } catch (const Failure&) {
        // No partial file is left behind to be taken for the data.
        if (!toStdout) {
            // Closed first, because Windows does not remove a file that is still open.
            file.close();
            std::remove(o.file.c_str());
        }
        throw;
    }
    // Flushed before the test, so that an error on bytes still in the buffer, such as a full disk,
    // is seen before success is reported.
    out->flush();
    if (!*out) throw Failure{"cannot write " + (toStdout ? std::string("standard output") : o.file), 2};
    if (toStdout) return;  // the data is the output
    std::ostringstream text;
    text << "read " << count << " bytes " << (o.oob ? "of spare records " : "") << "from the " << areaName(o.limited)
         << " at block " << address << " into " << o.file;
    session.print(Json{{"partition", o.limited ? "limited" : "hidden"},
                       {"address", address},
                       {"bytes", count},
                       {"oob", o.oob},
                       {"file", o.file}},
                  text.str());
}

struct UpdateOptions {
    std::string which;
};

void update(Session& session, const UpdateOptions& o) {
    // The parser accepts only begin and end, so anything that is not begin means end here.
    const bool begin = o.which == "begin";
    const char* name = begin ? "cmdBeginUpdateData" : "cmdEndUpdateData";
    check(begin ? cmdBeginUpdateData(session.device()) : cmdEndUpdateData(session.device()), name);
    session.print(Json::object(), begin ? "update begun" : "update ended");
}

// An empty value stands for one that was not given; counter relies on this to tell the two cases
// apart.
struct CounterOptions {
    std::string action, kind, slot, value;
};

void counter(Session& session, const CounterOptions& o) {
    const bool add = o.kind == "add";
    const unsigned slot = static_cast<unsigned>(parseNumber(o.slot, 0, kLastSlot, "SLOT"));
    // VALUE is optional to the parser, since only set uses it. Both mismatches are refused before
    // the device is asked for, so a stray number after get or step is not silently ignored.
    if (o.action == "set" && o.value.empty()) throw Failure{"counter set needs a VALUE", 2};
    if (o.action != "set" && !o.value.empty()) throw Failure{"counter " + o.action + " takes no VALUE", 2};
    DeviceHandle device = session.device();
    unsigned int value = 0;
    if (o.action == "get") {
        check(add ? cmdGetDataAdd(device, slot, &value) : cmdGetDataCut(device, slot, &value),
              add ? "cmdGetDataAdd" : "cmdGetDataCut");
    } else if (o.action == "step") {
        // The call changes the counter and stores a number through the pointer, which is what gets
        // printed; get uses the same variable without stepping.
        check(add ? cmdSetDataAdd(device, slot, &value) : cmdSetDataCut(device, slot, &value),
              add ? "cmdSetDataAdd" : "cmdSetDataCut");
    } else {
        // Accepts the full 32-bit range. For set, the printed value is the one sent, not one read
        // back.
        value = static_cast<unsigned>(parseNumber(o.value, 0, 0xFFFFFFFFull, "VALUE"));
        check(add ? cmdSetInitialAdd(device, slot, value) : cmdSetInitialCut(device, slot, value),
              add ? "cmdSetInitialAdd" : "cmdSetInitialCut");
    }
    session.print(Json{{"counter", o.kind}, {"slot", slot}, {"value", value}, {"action", o.action}},
                  o.kind + " counter " + std::to_string(slot) + ": " + std::to_string(value));
}

struct CloseOptions {
    std::string which;
};

void closeHidden(Session& session, const CloseOptions& o) {
    DeviceHandle device = session.device();
    // Anything other than r closes the read-write opening; the parser has already limited WHICH to
    // r and rw.
    const bool read = o.which == "r";
    check(read ? cmdCloseHideR(device) : cmdCloseHideRW(device), read ? "cmdCloseHideR" : "cmdCloseHideRW");
    session.print(Json{{"closed", o.which}}, read ? "read-only hidden area closed" : "read-write hidden area closed");
}

}  // namespace

// Ties each command to its handler and each argument to a field of that handler's options. CLI11
// writes through references to these fields while parsing, so they have to outlive this function.
void addHiddenCommands(CLI::App& app, Session& session) {
    CLI::App* hidden = addGroup(app, session, "hidden", kHiddenGroupText);

    auto [read, readOptions] = addCommand<HiddenReadOptions>(
        *hidden, session, "read", "Read --count bytes from block ADDRESS (1 KiB blocks) into FILE", hiddenRead);
    read->add_flag("--limited", readOptions.limited, "The limited hidden partition");
    read->add_flag("--oob", readOptions.oob, "The spare (out-of-band) records of the hidden partition");
    // Taken as text, with no range check by the parser; hiddenRead does that through parseNumber.
    read->add_option("ADDRESS", readOptions.address, "First block (1 KiB units)")->required();
    read->add_option("--count", readOptions.count, "Bytes to read")->required();
    read->add_option("FILE", readOptions.file, "Output file, - for standard output")->required()->type_name("FILE");

    auto [write, writeOptions] = addCommand<HiddenWriteOptions>(
        *hidden, session, "write",
        "Write FILE from block ADDRESS (1 KiB blocks); the last block is filled up with zeros", hiddenWrite);
    write->add_flag("--limited", writeOptions.limited, "The limited hidden partition");
    write->add_option("ADDRESS", writeOptions.address, "First block (1 KiB units)")->required();
    write->add_option("FILE", writeOptions.file, "Input file, - for standard input")->required()->type_name("FILE");

    // The same command is also registered at the top level as close-hidden. Its argument is
    // declared in the lambda and its work is done by closeHidden, so a change in either place
    // applies to both names.
    addCommandWithAliases<CloseOptions>(
        *hidden, session, "close", "Close the read-only (r) or read-write (rw) opening of the hidden area",
        [](CLI::App* close, CloseOptions& o) {
            close->add_option("WHICH", o.which, "r or rw")->required()->check(oneOf({"r", "rw"}));
        },
        closeHidden, {{&app, "close-hidden"}});

    auto [updateCommand, updateOptions] = addCommand<UpdateOptions>(
        app, session, "update", "Mark the beginning or end of an update of the hidden data", update);
    // The handler tests only for begin, so a word added to this list would run as end unless
    // update is changed too.
    updateCommand->add_option("WHICH", updateOptions.which, "begin or end")->required()->check(oneOf({"begin", "end"}));

    auto [counters, counterOptions] = addCommand<CounterOptions>(
        app, session, "counter",
        "The add and cut counters of slots 0 to 5: get, step (the device counts; the new value is shown) or set",
        counter);
    // The action decides whether VALUE must be there, a rule that counter enforces after parsing.
    // Its last branch treats every action besides get and step as set, so a new one needs its own
    // branch.
    counters->add_option("ACTION", counterOptions.action, "get, step or set")
        ->required()
        ->check(oneOf({"get", "step", "set"}));
    counters->add_option("KIND", counterOptions.kind, "add or cut")->required()->check(oneOf({"add", "cut"}));
    // The bound comes from kLastSlot in counter; the help texts here repeat it and have to be
    // changed along with it.
    counters->add_option("SLOT", counterOptions.slot, "Slot, 0 to 5")->required();
    counters->add_option("VALUE", counterOptions.value, "Initial value (set only)");
}

}  // namespace udisk::cli
