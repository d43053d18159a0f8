// SPDX-License-Identifier: Apache-2.0
// The Linux format service (format_linux.cpp).
#pragma once

#include "platform/platform.h"

namespace udisk::platform::linux_format {

// Formats a disk's block node ("/dev/sdb": its first partition) or a
// virtual device's volume ("virtual:<directory>"); reports the outcome once
// with kFormatDone. False, without a report, for an unknown file system.
bool format(const FormatJob& job, const FormatReport& report);

}  // namespace udisk::platform::linux_format
