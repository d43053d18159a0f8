// SPDX-License-Identifier: Apache-2.0
// The firmware's command families; each lives in its own file.
#pragma once

#include "emulator/firmware.h"

namespace udisk::emulator {

void installIdentity(Firmware& firmware);      // identity.cpp
void installProvisioning(Firmware& firmware);  // provisioning.cpp: descriptors and resets
void installPartition(Firmware& firmware);     // partition.cpp: table, flags, hidden sizes
void installAccess(Firmware& firmware);        // access.cpp: passwords, login, configuration
void installHidden(Firmware& firmware);        // hidden.cpp: hidden partition I/O
void installCounters(Firmware& firmware);      // counters.cpp: add and cut counters
void installSm2(Firmware& firmware);           // sm2.cpp: keys, random, SM2 exchanges
void installCdrom(Firmware& firmware);         // cdrom.cpp: CD-ROM and restore image areas
void installVolume(Firmware& firmware);        // volume.cpp: the unit's volume image

}  // namespace udisk::emulator
