#include "cli.h"

namespace udisk::cli {

void addProvisioningCommands(CLI::App&, Session&) {}

}  // namespace udisk::cli
