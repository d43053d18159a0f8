// udisk: command-line tool over the UDiskApi library.
#include <iostream>

#include "cli.h"
#include "common/unicode.h"

namespace {

void UDISK_CALL printTrace(const wchar_t* line) {
    std::string text = udisk::unicode::wideToUtf8(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::cerr << "trace: " << text << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace udisk::cli;
    Session session;
    CLI::App app{"udisk: manage a secure USB flash disk through UDiskApi"};
    app.require_subcommand(1);
    app.add_option("--device", session.options.device,
                   "Device path: a drive or SCSI node (/dev/sg2, \\\\.\\E:) or virtual:<directory>; "
                   "default: the virtual device in the tool's state directory");
    app.add_flag("--json", session.options.json, "Print results as JSON");
    app.add_flag("--trace", session.options.trace, "Show the library's trace lines on standard error");
    app.fallthrough();

    addIdentityCommands(app, session);
    addProvisioningCommands(app, session);
    addPartitionCommands(app, session);
    addAccessCommands(app, session);
    addHiddenCommands(app, session);
    addSm2Commands(app, session);
    addIsoCommands(app, session);

    app.parse_complete_callback([&] {
        if (session.options.trace) SetTraceSink(printTrace);
    });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit with 2, like a device that cannot be opened.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    return session.exitStatus;
}
