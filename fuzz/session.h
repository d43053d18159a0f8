// SPDX-License-Identifier: Apache-2.0
// One fuzz input's run: the commands it picks, on links whose device answers
// come from the input (format.h), with the SM2 peer for the exchanges that
// need valid curve points. Process-wide state of the library (key slots,
// trace sink) is reset first, so an input's outcome does not depend on the
// inputs before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input.h"
#include "platform/platform.h"
#include "sm2_peer.h"
#include "support/test_services.h"
#include "udiskapi.h"

namespace udisk::fuzz {

// An export's name and what it returned (pointer results as 0 or 1).
struct Outcome {
    std::string name;
    long long result;
};

class Session {
public:
    explicit Session(Input& input);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Input& input;
    Sm2Peer peer;
    DeviceHandle device = UDISK_INVALID_HANDLE;  // where the commands go
    TraceSink sink = nullptr;                    // the trace receiver installed now
    ConsoleReceiver console = nullptr;           // the console receiver installed now
    WireReceiver wire = nullptr;                 // the wire receiver installed now
    std::vector<Outcome> outcomes;

    // A new link reading this session's input, or null when the input refuses the open.
    std::unique_ptr<platform::Link> open(const char* path);
    // Remembers a handle OpenDevice gave, to close it at the end.
    void opened(DeviceHandle handle);

private:
    std::vector<DeviceHandle> handles_;
};

// The volume path the volume flows get; every open reaches the session's links.
inline constexpr char kVolumePath[] = "fuzz-volume";

// The image files of the test services: synthetic files and refusals, reset for every input.
test::ImageSeam& imageSeam();

// The trace receiver every input starts with: each line must be terminated
// and at most 1023 characters long.
void UDISK_CALL checkedTraceSink(const wchar_t* line);

// The console receiver a driver installs: each call must carry an event, an
// export name and a text, a reply buffer exactly for a read; reads are
// answered from the input as the console's would be.
int UDISK_CALL checkedConsoleReceiver(int event, const char* exportName, const wchar_t* text, char* reply,
                                      int capacity);
// The wire receiver a driver installs: each record must name its export,
// carry the command block of a vendor command, and show data only of a
// command whose data is no secret, never more than its length.
void UDISK_CALL checkedWireReceiver(const UdiskWireRecord* record);
// How many times the console of the process was used (written, waited on,
// read): none may happen while a console receiver is set.
size_t consoleUses();

// Aborts with `what` (and the command it concerns) when `ok` is false: a finding.
void require(bool ok, const char* what, const char* command = nullptr);

// What one input did: every command's result in order, and how many of the
// peer's checks of the host's SM2 output ran (and held).
struct Report {
    std::vector<Outcome> outcomes;
    int sealedBlocksChecked = 0;
    int hostSignaturesChecked = 0;
};

Report run(const uint8_t* data, size_t size);

}  // namespace udisk::fuzz
