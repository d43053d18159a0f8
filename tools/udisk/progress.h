// The progress bar of long writes: percentage, bytes, rate and time left on
// one terminal line, redrawn at most ten times a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace udisk::cli {

// "1.5 MiB", "512 B", "3.00 GiB".
std::string byteText(uint64_t bytes);

// One line of the bar for `written` of `total` bytes after `seconds`.
std::string progressLine(uint64_t written, uint64_t total, double seconds);

class ProgressBar {
public:
    using Clock = std::function<double()>;  // seconds on a monotonic clock
    using Sink = std::function<void(const std::string&)>;
    static constexpr double kRedrawInterval = 0.1;

    ProgressBar(Sink sink, Clock clock);

    // The counts as a progress callback receives them: unsigned 32-bit values
    // passed as int (2 GiB and more arrive negative).
    void report(int written, int total);
    // Ends the line, if anything was drawn.
    void finish();

private:
    Sink sink_;
    Clock clock_;
    double start_;
    double lastDraw_ = -1.0;
    size_t lastWidth_ = 0;
};

}  // namespace udisk::cli
