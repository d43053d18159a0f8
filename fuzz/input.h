// SPDX-License-Identifier: Apache-2.0
// The fuzz input as a stream: every consumer takes the bytes it needs in
// turn; an exhausted input reads as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace udisk::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
    std::vector<uint8_t> bytes(size_t count) {
        std::vector<uint8_t> out(count);
        for (uint8_t& b : out) b = byte();
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace udisk::fuzz
