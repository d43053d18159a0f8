// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target without a fuzzing engine, so the ordinary test run
// exercises it:
//   PROGRAM [RUNS]          a fixed series of pseudo-random inputs (4000 by default)
//   PROGRAM FILE|DIR...     saved inputs, e.g. a seed corpus
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void series(unsigned runs) {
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
        if (!input.empty()) input[0] = static_cast<uint8_t>(run);  // every first-byte choice in turn
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%u inputs run\n", runs);
}

int replay(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
        } else {
            files.push_back(arg);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("%zu saved inputs run\n", files.size());
    return files.empty() ? 1 : 0;  // an empty corpus is a mistake
}

}  // namespace

int main(int argc, char** argv) {
    const bool count = argc == 2 && std::string(argv[1]).find_first_not_of("0123456789") == std::string::npos;
    if (argc > 1 && !count) return replay(argc, argv);
    series(count ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 4000);
    return 0;
}
