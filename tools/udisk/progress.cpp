// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace udisk::cli {

std::string byteText(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string progressLine(uint64_t written, uint64_t total, double seconds) {
    constexpr int kWidth = 24;
    const double share = total == 0 ? 1.0 : static_cast<double>(written) / static_cast<double>(total);
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');

    std::string rate = "--", left = "--:--";
    if (seconds > 0 && written > 0) {
        const double perSecond = static_cast<double>(written) / seconds;
        rate = byteText(static_cast<uint64_t>(perSecond)) + "/s";
        const auto remaining = static_cast<uint64_t>(static_cast<double>(total - written) / perSecond + 0.5);
        char text[32];
        if (remaining >= 3600) {
            std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(remaining / 3600),
                          static_cast<unsigned long long>(remaining / 60 % 60),
                          static_cast<unsigned long long>(remaining % 60));
        } else {
            std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(remaining / 60),
                          static_cast<unsigned long long>(remaining % 60));
        }
        left = text;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%3d%% [%s] %s of %s  %s  %s left", static_cast<int>(share * 100), bar.c_str(),
                  byteText(written).c_str(), byteText(total).c_str(), rate.c_str(), left.c_str());
    return line;
}

ProgressBar::ProgressBar(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
    start_ = clock_();
}

void ProgressBar::report(uint64_t done, uint64_t all) {
    const double now = clock_();
    // The last report is always drawn, so the bar ends at 100%.
    if (done != all && lastDraw_ >= 0 && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    std::string line = progressLine(done, all, now - start_);
    const size_t width = line.size();
    // A shorter line blanks what the previous one left.
    if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
    lastWidth_ = width;
    sink_("\r" + line);
}

void ProgressBar::finish() {
    if (lastDraw_ >= 0) sink_("\n");
    lastDraw_ = -1.0;
    lastWidth_ = 0;
}

namespace {

std::string barOf(double share, int width) {
    std::string bar(static_cast<size_t>(share * width), '#');
    bar.resize(static_cast<size_t>(width), '.');
    return bar;
}

}  // namespace

std::string phaseLine(const std::vector<Phase>& plan, size_t done, double inPhase, size_t width) {
    double total = 0, finished = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        total += plan[i].seconds;
        if (i < done) finished += plan[i].seconds;
    }
    const bool over = done >= plan.size();
    if (!over) finished += std::min(inPhase, plan[done].seconds * 0.95);
    const double share = over || total <= 0 ? 1.0 : finished / total;
    const auto left = static_cast<long long>(std::max(0.0, total - finished) + 0.5);
    char head[64], tail[48];
    // A hair more, so that a share of 0.7 shows 70 wherever it is computed.
    const double percent = share * 100 + 1e-9;
    std::snprintf(head, sizeof head, "%3d%% [%s] ", static_cast<int>(percent), barOf(share + 1e-11, 20).c_str());
    if (over) return std::string(head, std::strlen(head) - 1);
    std::snprintf(tail, sizeof tail, " (%zu of %zu), %lld s left", done + 1, plan.size(), left);
    // The phase's name gives way when the terminal is narrow.
    std::string name = plan[done].name;
    const size_t room =
        width > std::strlen(head) + std::strlen(tail) + 1 ? width - 1 - std::strlen(head) - std::strlen(tail) : 0;
    if (name.size() > room) name = room > 3 ? name.substr(0, room - 3) + "..." : std::string();
    return name.empty() ? head + std::string(tail + 1) : head + name + tail;
}

PhaseBar::PhaseBar(Sink sink, Clock clock, std::vector<Phase> plan, size_t width)
    : sink_(std::move(sink)), clock_(std::move(clock)), plan_(std::move(plan)), width_(width) {}

void PhaseBar::begin(const std::string& name) {
    // Phases that come in the plan's order move the bar on; others only show.
    if (started_ && done_ < plan_.size()) {
        for (size_t i = done_ + 1; i < plan_.size(); ++i) {
            if (plan_[i].name == name) {
                done_ = i;
                break;
            }
        }
    } else if (!started_ && !plan_.empty() && plan_[0].name == name) {
        done_ = 0;
    }
    started_ = true;
    phaseStart_ = clock_();
    std::string text = blank();
    text.append("udisk: ").append(name).append("\n");
    sink_(text);
    shown_.clear();
    draw();
}

void PhaseBar::tick() {
    if (started_) draw();
}

void PhaseBar::draw() {
    std::string line = phaseLine(plan_, done_, clock_() - phaseStart_, width_);
    const size_t width = line.size();
    if (width < shown_.size()) line.append(shown_.size() - width, ' ');
    line.insert(line.begin(), '\r');
    sink_(line);
    shown_ = line.substr(1, width);
}

// Carriage return, spaces over the bar's line, carriage return.
std::string PhaseBar::blank() const {
    std::string text(shown_.size() + 2, ' ');
    text.front() = '\r';
    text.back() = '\r';
    return text;
}

void PhaseBar::finish() {
    if (!shown_.empty()) sink_(blank());
    shown_.clear();
}

}  // namespace udisk::cli
