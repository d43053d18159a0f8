#include "cli.h"

namespace udisk::cli {

void addPartitionCommands(CLI::App&, Session&) {}

}  // namespace udisk::cli
