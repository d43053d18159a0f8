#include "emulator/families.h"

namespace udisk::emulator {

void installHidden(Firmware&) {}

}  // namespace udisk::emulator
