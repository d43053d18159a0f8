// udisk: command-line tool over the UDiskApi library.
#include <exception>
#include <iostream>
#include <string>

#include "cli.h"
#include "udisk_version.h"

namespace {

// Anything a command did not turn into a Failure (a read error of a stream,
// memory, a text JSON cannot hold): a message and exit status 2, never an abort.
int unexpected(const udisk::cli::Session& session, const std::string& what) {
    const std::string message = "unexpected error: " + what;
    if (session.options.json) {
        try {
            std::cout << udisk::cli::Json{{"ok", false}, {"error", message}}.dump(2, ' ', false,
                                                                                udisk::cli::Json::error_handler_t::replace)
                      << "\n";
            return 2;
        } catch (...) {
        }
    }
    std::cerr << "udisk: " << message << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace udisk::cli;
    Session session;
    CLI::App app{"udisk: manage a secure USB flash disk through UDiskApi"};
    app.require_subcommand(1);
    app.add_option("--device", session.options.device,
                   "Device path: a drive or SCSI node (/dev/sg2, \\\\.\\E:) or virtual:<directory>; "
                   "default: $UDISK_DEVICE, else the virtual device in the tool's state directory")
        ->envname("UDISK_DEVICE")
        ->type_name("DEVICE");
    app.add_flag("--json", session.options.json, "Print results as JSON");
    app.add_flag("--trace", session.options.trace, "Show the library's trace lines on standard error");
    app.fallthrough();
    // The tool's own version and that of the library it loaded: they differ
    // when another library build is found first.
    app.set_version_flag("--version", [] {
        return std::string("udisk ") + UDISK_VERSION_TEXT + "\nUDiskApi library " + UdiskVersion();
    }, "Show the versions of the tool and of the library it loaded, and exit");

    addIdentityCommands(app, session);
    addProvisioningCommands(app, session);
    addPartitionCommands(app, session);
    addAccessCommands(app, session);
    addHiddenCommands(app, session);
    addSm2Commands(app, session);
    addIsoCommands(app, session);
    addListCommands(app, session);
    addVolumeCommands(app, session);
    addCompletionCommand(app, session);

    app.parse_complete_callback([&] { installTraceSink(session.options.trace); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors exit with 2, like a device that cannot be opened.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    } catch (const std::exception& e) {
        return unexpected(session, e.what());
    } catch (...) {
        return unexpected(session, "an exception of unknown type");
    }
    return session.exitStatus;
}
