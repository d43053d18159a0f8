#include "emulator/families.h"

namespace udisk::emulator {

void installAccess(Firmware&) {}

}  // namespace udisk::emulator
