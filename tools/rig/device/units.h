// SPDX-License-Identifier: Apache-2.0
// The logical units of the rig's device and the SCSI commands a USB disk
// answers, over the virtual device's firmware model and its state directory:
//
//   LUN 0  the public disk: the unit's volume (volume.img, volume.sectors)
//   LUN 1  the encrypted partition, present when partition.flags has bit 0:
//          a removable unit whose medium is in while session.loggedIn holds
//          (encrypted.img, as large as the volume)
//
// Vendor commands (0xFC) go to the firmware on either unit, as the virtual
// device answers them. A refusal is CHECK CONDITION with fixed-format sense
// data that REQUEST SENSE hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bulk_only.h"
#include "emulator/firmware.h"

namespace udisk::rig {

class Units {
public:
    // Opens the device kept in `directory`; throws when it cannot be opened.
    explicit Units(std::string directory);

    // How many units the host finds (GET MAX LUN answers this minus one).
    uint8_t count();
    // USB identity from the device's state, as its identity queries answer it.
    struct Identity {
        uint16_t vid = 0, pid = 0;
        std::string serial, vendor, product;
    };
    Identity identity();

    // Serves one command with its data phase and status; false once the
    // USB function is gone.
    bool serve(BulkOnly& usb, const CommandBlock& block);

    // Drops the device as it is held (its working memory, its fault
    // counts) and opens it again from its directory; a state replaced
    // meanwhile is the new device. Empty on success, else why not.
    std::string reopen();

private:
    struct Sense {
        uint8_t key = 0, asc = 0, ascq = 0;
    };
    struct Reply {
        uint8_t status = 0;         // 0 passed, 1 failed (the CSW's status)
        std::vector<uint8_t> data;  // data-in answer (at most the host's length)
    };

    void open();
    Reply answer(const CommandBlock& block, std::vector<uint8_t>& out);
    Reply vendor(const CommandBlock& block, std::vector<uint8_t>& out);
    Reply standard(const CommandBlock& block, std::vector<uint8_t>& out);
    Reply fail(uint8_t lun, Sense sense);

    std::string directory_;
    std::unique_ptr<emulator::Device> device_;
    std::mutex mutex_;  // one command at a time, and none during a reopen
    Sense sense_[2];
    bool mediumSeen_[2] = {true, false};  // the medium state the host was last told
};

}  // namespace udisk::rig
