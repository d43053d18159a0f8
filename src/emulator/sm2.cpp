#include "emulator/families.h"

namespace udisk::emulator {

void installSm2(Firmware&) {}

}  // namespace udisk::emulator
