// SPDX-License-Identifier: Apache-2.0
// The tool's exit statuses, and the one table that maps the categories of
// the library's call record onto them.
#pragma once

#include <string>

namespace udisk::cli {

enum ExitStatus : int {
    kSuccess = 0,        // the command did what it was asked
    kRefused = 1,        // the device refused the command, or answered it not as asked
    kUsage = 2,          // bad arguments or input, no device, or no confirmation
    kWrongPassword = 3,  // a password the device did not accept; attempts are left
    kLockedOut = 4,      // the device takes no more attempts
    kTransfer = 5,       // the system could not carry the command to the device
};

// The exit status of a failure of `category` (UDISK_WHY_..., the library's
// record of the call) with result `code`; success for a positive answer.
int exitStatusOf(int category, int code);

// The category's word for the document ("system", "device-status").
const char* categoryName(int category);

// The exit statuses in words, one line each, for --help and the manual.
std::string exitStatusText();

}  // namespace udisk::cli
