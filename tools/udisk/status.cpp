#include "status.h"

#include "common/result_codes.h"

namespace udisk::cli {
namespace {

struct StatusRow {
    int code;
    results::Family family;  // Any: every family without a row of its own
    int status;
};

using results::Family;

// Every failure code of the library. A failed transfer is told apart by who
// refused it (see exitStatusOf); a positive answer of a password command is
// a wrong password and is mapped where it is read.
constexpr StatusRow kStatusRows[] = {
    {UDISK_OK, Family::Any, kSuccess},
    {UDISK_E_ANSWER, Family::Any, kRefused},
    {UDISK_E_HANDLE, Family::Any, kUsage},
    {UDISK_E_ARGUMENT, Family::Any, kUsage},
    {UDISK_E_TRANSFER, Family::Any, kRefused},
    {UDISK_E_REFUSED, Family::Access, kLockedOut},
    {UDISK_E_REFUSED, Family::Sm2, kUsage},  // no host key pair: --host-key or --new-host-key is missing
    {UDISK_E_DECRYPT, Family::Sm2, kRefused},
    {UDISK_E_IMAGE_SIZE, Family::Partition, kUsage},
    {UDISK_E_IMAGE_FILE, Family::Any, kUsage},
    {UDISK_E_LAYOUT, Family::Any, kRefused},
    {UDISK_E_FORMAT, Family::Any, kRefused},
    {UDISK_E_NO_PARTITION, Family::Any, kRefused},
    {UDISK_E_CANCELLED, Family::Any, kRefused},
};

struct StatusText {
    int status;
    const char* text;
};

constexpr StatusText kStatusTexts[] = {
    {kSuccess, "success"},
    {kRefused, "the device refused the command (or answered it not as asked)"},
    {kUsage, "bad arguments or input, no such device, or a destructive command not confirmed"},
    {kWrongPassword, "wrong password (attempts are left)"},
    {kLockedOut, "locked out: the device takes no more password attempts"},
    {kTransfer, "transfer failure: the system could not carry the command to the device"},
};

}  // namespace

int exitStatusOf(int code, const std::string& call, bool systemRefused) {
    if (code > 0) return kSuccess;
    if (code == UDISK_E_TRANSFER && systemRefused) return kTransfer;
    const Family family = results::familyOf(call);
    const StatusRow* general = nullptr;
    for (const StatusRow& row : kStatusRows) {
        if (row.code != code) continue;
        if (row.family == family) return row.status;
        if (row.family == Family::Any) general = &row;
    }
    return general ? general->status : kRefused;
}

std::string resultName(int code, const std::string& call) {
    if (code > 0) return "answer";
    const Family family = results::familyOf(call);
    const char* general = nullptr;
    for (const results::Row& row : results::kRows) {
        if (row.code != code) continue;
        if (row.family == family) return row.name;
        if (row.family == Family::Any || !general) general = row.name;
    }
    return general ? general : "unknown";
}

std::string exitStatusText() {
    std::string text;
    for (const StatusText& row : kStatusTexts) text += "  " + std::to_string(row.status) + "  " + row.text + "\n";
    // 128 plus the signal, as a shell reports a program the signal ended.
    return text + "  129, 130, 143  stopped by a hang-up, Ctrl-C or SIGTERM after the step in progress\n";
}

}  // namespace udisk::cli
