#include "progress.h"

#include <cstdio>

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
    std::snprintf(line, sizeof line, "%3d%% [%s] %s of %s  %s  %s left", static_cast<int>(share * 100),
                  bar.c_str(), byteText(written).c_str(), byteText(total).c_str(), rate.c_str(), left.c_str());
    return line;
}

ProgressBar::ProgressBar(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
    start_ = clock_();
}

void ProgressBar::report(int written, int total) {
    const auto done = static_cast<uint32_t>(written);
    const auto all = static_cast<uint32_t>(total);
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

}  // namespace udisk::cli
