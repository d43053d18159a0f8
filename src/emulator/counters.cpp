#include "emulator/families.h"

namespace udisk::emulator {

void installCounters(Firmware&) {}

}  // namespace udisk::emulator
