// SPDX-License-Identifier: Apache-2.0
// The drivers of the exports: each calls its export with arguments and
// buffers the input chooses, then checks what the result promises.
#pragma once

#include <string_view>

#include "session.h"

namespace udisk::fuzz {

// Reads a selector and a flags byte and runs the chosen export's driver.
void runCommand(Session& session);

// The ordinal of a driven export; -1 for another name.
int ordinalOf(std::string_view name);

}  // namespace udisk::fuzz
