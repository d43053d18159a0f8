// SPDX-License-Identifier: Apache-2.0
// Start-up costs against the least they could be. Each row is measured
// beside its baseline in one run, the repetitions interleaved (every
// repetition runs each subject once, starting at a different one each time)
// so that a busy moment weighs on every row alike; the medians decide.
//
//   udisk --version            the tool, a new process         vs a C++ program that only loads libstdc++
//   udisk --help, udisk hidden write --help                    vs the same program
//   with libcrypto (floor)     that program with the system's OpenSSL loaded as well: what the tool
//                              cannot shed while it links the library
//   the library's version      a program that loads the library and prints UdiskVersion: the tool
//                              without its command tree
//   first OpenDevice           the first in a new process      vs a later one in the same process
//   floor: firmware built      the first in a new process on the core linked in, the virtual device's
//                              firmware built before it: only the first run of the open's own code
//                              (the same without: what linking the core in changes by itself)
//
// Run a Release build: build/bench/startup_bench [--repetitions N] (the
// virtual device goes below $TMPDIR; the default is 200 repetitions).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "udiskapi.h"

#ifndef UDISK_TOOL
#error "UDISK_TOOL must name the udisk program"
#endif
#ifndef UDISK_BASELINE
#error "UDISK_BASELINE must name the plain C++ program"
#endif
#ifndef UDISK_BASELINE_CRYPTO
#error "UDISK_BASELINE_CRYPTO must name the C++ program that loads libcrypto"
#endif
#ifndef UDISK_OPEN_FLOOR
#error "UDISK_OPEN_FLOOR must name the program that times a first open on the core linked in"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `args` to its end, standard output into `output` (or nowhere) and
// standard error nowhere. The wall time from the spawn to the end, in
// seconds; negative when the program cannot run or fails.
double runProgram(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const Clock::time_point start = Clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipeFds[1]);
        char buffer[256];
        for (ssize_t n; spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output->append(buffer, n);
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    const double seconds = secondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::string self() { return fs::canonical("/proc/self/exe").string(); }

// In the child: the first OpenDevice of the process, timed; prints its seconds.
int firstOpenChild(const char* path) {
    const Clock::time_point start = Clock::now();
    const DeviceHandle h = OpenDevice(path);
    const double seconds = secondsSince(start);
    if (h == UDISK_INVALID_HANDLE) return 1;
    CloseDevice(h);
    std::printf("%.9f\n", seconds);
    return 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The samples of each subject, in seconds; a failed run leaves its subject out for good.
class Samples {
public:
    void add(const std::string& subject, double seconds) {
        if (failed_[subject]) return;
        if (seconds < 0) {
            failed_[subject] = true;
            samples_.erase(subject);
            return;
        }
        samples_[subject].push_back(seconds);
    }
    bool failed(const std::string& subject) const {
        auto it = failed_.find(subject);
        return it != failed_.end() && it->second;
    }
    // The median in microseconds; negative when not measured.
    double micros(const std::string& subject) const {
        auto it = samples_.find(subject);
        return it == samples_.end() ? -1 : median(it->second) * 1e6;
    }

private:
    std::map<std::string, std::vector<double>> samples_;
    std::map<std::string, bool> failed_;
};

void row(const Samples& samples, const char* title, const std::string& subject, const std::string& baseline,
         double goal) {
    const double a = samples.micros(subject), b = samples.micros(baseline);
    if (a < 0 || b <= 0) {
        std::printf("%-30s (not measured)\n", title);
        return;
    }
    const double ratio = a / b;
    char goalText[32] = "";
    if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.2f%s", goal, ratio <= goal ? "" : " (above)");
    std::printf("%-30s %12.1f %12.1f %8.2f %10s\n", title, a, b, ratio, goalText);
}

struct Program {
    std::string name;
    std::vector<std::string> args;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--first-open") == 0) return firstOpenChild(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--library-version") == 0) {
        std::printf("UDiskApi library %s\n", UdiskVersion());
        return 0;
    }
    int repetitions = 200;
    if (argc == 3 && std::strcmp(argv[1], "--repetitions") == 0) repetitions = std::atoi(argv[2]);
    if (repetitions < 1 || (argc != 1 && argc != 3)) {
        std::fprintf(stderr, "usage: %s [--repetitions N]\n", argv[0]);
        return 2;
    }

    const char* tmp = std::getenv("TMPDIR");
    const fs::path directory =
        fs::path(tmp && *tmp ? tmp : "/tmp") / ("udisk-startup-bench-" + std::to_string(::getpid()));
    const std::string device = "virtual:" + (directory / "device").string();
    // The device is made before the runs: each open below reads a saved state.
    if (const DeviceHandle h = OpenDevice(device.c_str()); h != UDISK_INVALID_HANDLE) {
        CloseDevice(h);
    } else {
        std::fprintf(stderr, "the virtual device in %s cannot be opened\n", directory.c_str());
        return 1;
    }

    const std::vector<Program> programs = {
        {"baseline", {UDISK_BASELINE}},
        {"baseline+crypto", {UDISK_BASELINE_CRYPTO}},
        {"library version", {self(), "--library-version"}},
        {"udisk --version", {UDISK_TOOL, "--version"}},
        {"udisk --help", {UDISK_TOOL, "--help"}},
        {"udisk hidden write --help", {UDISK_TOOL, "hidden", "write", "--help"}},
    };
    constexpr int kLaterOpens = 5;
    Samples samples;
    // One round untimed: the files in the page cache, the device made.
    for (const Program& p : programs) runProgram(p.args);
    for (int r = 0; r < repetitions; ++r) {
        // Rotating the order: no subject always runs right after the same other.
        const size_t count = programs.size() + 1;
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (k + static_cast<size_t>(r)) % count;
            if (i < programs.size()) {
                samples.add(programs[i].name, runProgram(programs[i].args));
                continue;
            }
            // The children report the open alone, not their start-up.
            const auto firstOpen = [&](const std::string& subject, const std::vector<std::string>& args) {
                std::string out;
                const double run = runProgram(args, &out);
                samples.add(subject, run < 0 ? run : std::strtod(out.c_str(), nullptr));
            };
            firstOpen("first open", {self(), "--first-open", device});
            firstOpen("first open, core", {UDISK_OPEN_FLOOR, device});
            firstOpen("first open, firmware built", {UDISK_OPEN_FLOOR, "--firmware-first", device});
            for (int n = 0; n < kLaterOpens; ++n) {
                const Clock::time_point start = Clock::now();
                const DeviceHandle h = OpenDevice(device.c_str());
                const double seconds = secondsSince(start);
                samples.add("later open", h == UDISK_INVALID_HANDLE ? -1 : seconds);
                CloseDevice(h);
            }
        }
    }
    std::error_code ignored;
    fs::remove_all(directory, ignored);

    std::printf("%d repetitions, medians in microseconds\n\n", repetitions);
    std::printf("%-30s %12s %12s %8s %10s\n", "row", "subject", "baseline", "ratio", "goal");
    row(samples, "udisk --version", "udisk --version", "baseline", 1.5);
    row(samples, "udisk --help", "udisk --help", "baseline", 0);
    row(samples, "udisk hidden write --help", "udisk hidden write --help", "baseline", 0);
    row(samples, "  floor: with libcrypto", "baseline+crypto", "baseline", 0);
    row(samples, "  floor: the library's version", "library version", "baseline", 0);
    row(samples, "first OpenDevice", "first open", "later open", 2.0);
    row(samples, "  core linked in", "first open, core", "later open", 0);
    row(samples, "  floor: firmware built before", "first open, firmware built", "later open", 0);
    std::printf("(ratio: subject / baseline; rows without a goal show their ratio only)\n");
    for (const Program& p : programs) {
        if (samples.failed(p.name)) std::printf("%s failed\n", p.name.c_str());
    }
    return 0;
}
