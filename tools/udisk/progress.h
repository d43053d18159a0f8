// SPDX-License-Identifier: Apache-2.0
// The progress bar of long writes: percentage, bytes, rate and time left on
// one terminal line, redrawn at most ten times a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

    // The counts of an image write's progress callback, in bytes.
    void report(uint64_t written, uint64_t total);
    // Ends the line, if anything was drawn.
    void finish();

private:
    Sink sink_;
    Clock clock_;
    double start_;
    double lastDraw_ = -1.0;
    size_t lastWidth_ = 0;
};

// The progress of a flow whose phases and pauses are known in advance (the
// volume flows): one terminal line with the share done, the phase and the
// time left, moving with the clock inside each phase.
struct Phase {
    std::string name;  // as the library names it ("writing the boot record and layout")
    double seconds;    // what it is expected to take
};

// One line of the bar, at most `width` - 1 characters: `done` phases are
// over, the current one (index `done`) has run for `inPhase` seconds. A
// phase that runs longer than expected stays just short of its end.
std::string phaseLine(const std::vector<Phase>& plan, size_t done, double inPhase, size_t width);

class PhaseBar {
public:
    using Clock = ProgressBar::Clock;
    using Sink = ProgressBar::Sink;

    // `width`: the terminal's columns; the bar's line stays shorter.
    PhaseBar(Sink sink, Clock clock, std::vector<Phase> plan, size_t width);
    // A phase began: its line above the bar, the bar redrawn. A phase not in
    // the plan (a stop, a restore after a failure) is shown as it comes.
    void begin(const std::string& name);
    // Redraws the bar as time goes on.
    void tick();
    // Clears the bar's line.
    void finish();

private:
    void draw();
    std::string blank() const;
    Sink sink_;
    Clock clock_;
    std::vector<Phase> plan_;
    size_t width_;
    size_t done_ = 0;  // phases of the plan that are over
    bool started_ = false;
    double phaseStart_ = 0;
    std::string shown_;  // the bar's line as last drawn
};

}  // namespace udisk::cli
