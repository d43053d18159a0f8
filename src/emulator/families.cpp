// SPDX-License-Identifier: Apache-2.0
#include "emulator/families.h"

namespace udisk::emulator {

// Registers the command families on one Firmware, before finish() sorts the state sections; if two
// claim the same sub-command and direction, the later call wins.
void installFamilies(Firmware& firmware) {
    installIdentity(firmware);
    installProvisioning(firmware);
    installPartition(firmware);
    installAccess(firmware);
    installHidden(firmware);
    installCounters(firmware);
    installSm2(firmware);
    installCdrom(firmware);
    installVolume(firmware);
}

}  // namespace udisk::emulator
