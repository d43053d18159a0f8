#include "emulator/families.h"

namespace udisk::emulator {

void installPartition(Firmware&) {}

}  // namespace udisk::emulator
