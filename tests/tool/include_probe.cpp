// SPDX-License-Identifier: Apache-2.0
// Built with the udisk tool's include folders and libraries by the
// tool-public-header-only test, which passes only when this file fails to
// compile: the tool sees the public header and its own folder, no folder of
// src/. The headers below are the ones the tool once reached into.
#include "udiskapi.h"
#include "common/result_codes.h"
#include "protocol/protocol.h"
