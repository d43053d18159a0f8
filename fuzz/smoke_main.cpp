// Runs the fuzz target on a fixed series of pseudo-random inputs, so the
// ordinary test run exercises it without a fuzzing engine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    const unsigned runs = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 4000;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<uint8_t> input;
    for (unsigned run = 0; run < runs; ++run) {
        input.resize(next() % 700);
        for (uint8_t& byte : input) {
            // Mostly benign answers, so commands get past their first requests.
            uint64_t r = next();
            byte = (r & 7) == 0 ? static_cast<uint8_t>(r >> 8) : static_cast<uint8_t>((r >> 8) & 0x0C);
        }
        if (!input.empty()) input[0] = static_cast<uint8_t>(run);  // every command in turn
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%u inputs run\n", runs);
    return 0;
}
