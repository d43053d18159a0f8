#include "cli.h"

namespace udisk::cli {

void addSm2Commands(CLI::App&, Session&) {}

}  // namespace udisk::cli
