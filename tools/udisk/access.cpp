#include "cli.h"

namespace udisk::cli {

void addAccessCommands(CLI::App&, Session&) {}

}  // namespace udisk::cli
