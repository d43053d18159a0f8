// SPDX-License-Identifier: Apache-2.0
// libFuzzer entry: the input picks exported commands and answers their
// device requests (format.h); whatever a device (or a broken cable) answers,
// a command must neither crash, nor touch memory past the caller's
// documented buffers, nor break the promises its driver checks.
#include <cstddef>
#include <cstdint>

#include "session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    udisk::fuzz::run(data, size);
    return 0;
}
