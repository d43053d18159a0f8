#include "cli.h"

namespace udisk::cli {

void addHiddenCommands(CLI::App&, Session&) {}

}  // namespace udisk::cli
