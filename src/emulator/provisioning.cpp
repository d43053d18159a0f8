#include "emulator/families.h"

namespace udisk::emulator {

void installProvisioning(Firmware&) {}

}  // namespace udisk::emulator
