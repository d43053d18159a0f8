// The tool's exit statuses, and the one table that maps the library's
// result codes onto them.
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

// The exit status of result `code` of the export `call`. `systemRefused`
// tells, for a failed transfer, that the system (not the device) refused it.
int exitStatusOf(int code, const std::string& call, bool systemRefused);

// The result code's macro name in the family of `call` ("UDISK_E_TRANSFER"),
// "answer" for a positive one.
std::string resultName(int code, const std::string& call);

// The exit statuses in words, one line each, for --help and the manual.
std::string exitStatusText();

}  // namespace udisk::cli
