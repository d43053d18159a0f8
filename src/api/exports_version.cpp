// SPDX-License-Identifier: Apache-2.0
// Export: the library's version.
#include "udisk_version.h"
#include "udiskapi.h"

extern "C" {

UDISK_API const char* UDISK_CALL UdiskVersion(void) { return UDISK_VERSION_TEXT; }

}  // extern "C"
