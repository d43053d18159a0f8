// SPDX-License-Identifier: Apache-2.0
// CD-ROM image writing, in one run:
//  1. a 256 MiB image written through the library to the virtual device
//     (pauses scaled to 0, no transcript), beside a plain copy of the same
//     file (64 KiB reads and positioned writes) on the same file system.
//     Target: the library within 1.1 times the plain copy.
//  2. the library's host CPU per 64 KiB chunk over a link that does nothing,
//     reading a real image file and reading an image that costs nothing.
//     Target: 1% of a chunk's wire time at USB 2.0 speed (35 MB/s: 19 us).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "partition/iso_write.h"
#include "platform/forwarding_services.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "transport/handles.h"

namespace {

namespace fs = std::filesystem;
using udisk::platform::ImageFile;
using udisk::platform::Services;

constexpr uint64_t kImageBytes = 256ull << 20;
constexpr uint32_t kChunk = udisk::protocol::kImageChunkSize;
constexpr double kWireSecondsPerChunk = kChunk / 35e6;  // USB 2.0 at about 35 MB/s

// The work directory: the image, the virtual device and the plain copy's target, on one file system.
struct Workspace {
    fs::path dir;
    std::string image;

    Workspace() {
        std::random_device random;
        dir = fs::temp_directory_path() / ("udisk-iso-bench-" + std::to_string(random()));
        fs::create_directories(dir / "device");
        std::ofstream(dir / "device" / "device.json")
            << R"({"format": 1, "settings": {"pauseScale": 0, "transcript": false}})";
        image = (dir / "image.iso").string();
        std::vector<char> block(kChunk);
        std::mt19937 bytes(42);
        std::ofstream out(image, std::ios::binary);
        for (uint64_t done = 0; done < kImageBytes; done += kChunk) {
            for (char& b : block) b = static_cast<char>(bytes());
            out.write(block.data(), kChunk);
        }
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

void write_library(benchmark::State& state) {
    Workspace& w = workspace();
    DeviceHandle handle = udisk::transport::openDevice(("virtual:" + (w.dir / "device").string()).c_str());
    if (handle == UDISK_INVALID_HANDLE) {
        state.SkipWithError("cannot open the virtual device");
        return;
    }
    for (auto _ : state) {
        if (udisk::partition::writeIso(handle, w.image.c_str(), nullptr, 0) != 0) {
            state.SkipWithError("cmdWriteISO failed");
            break;
        }
    }
    udisk::transport::closeDevice(handle);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void write_plain_copy(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string target = (w.dir / "copy.img").string();
    std::vector<uint8_t> buffer(kChunk);
    for (auto _ : state) {
        const int in = ::open(w.image.c_str(), O_RDONLY);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
        if (in < 0 || out < 0) {
            state.SkipWithError("cannot open the copy's files");
            break;
        }
        off_t at = 0;
        for (ssize_t n; (n = ::read(in, buffer.data(), kChunk)) > 0; at += n) {
            if (::pwrite(out, buffer.data(), static_cast<size_t>(n), at) != n) state.SkipWithError("write failed");
        }
        ::close(in);
        ::close(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

BENCHMARK(write_library)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(write_plain_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// A device link that takes every request and does nothing; the partition
// flags it answers say the CD-ROM partition is there.
class NullLink : public udisk::platform::Link {
public:
    bool execute(udisk::platform::ScsiRequest& request) override {
        if (request.cdb[1] == static_cast<uint8_t>(udisk::protocol::Sub::PartInfo) && request.data) {
            request.data[0] = udisk::protocol::kCdromPartition;
        }
        request.scsiStatus = 0;
        return true;
    }
    bool flush() override { return true; }
    bool disk(udisk::platform::DiskRequest) override { return true; }
    bool close() override { return true; }
};

// An image whose reads cost nothing: only the library's own work is measured.
class FreeImage : public ImageFile {
public:
    explicit FreeImage(uint64_t size) : size_(size) {}
    bool size(uint64_t& bytes) override {
        bytes = size_;
        return true;
    }
    bool read(uint8_t*, uint32_t capacity, uint32_t& got) override {
        got = static_cast<uint32_t>(size_ - position_ < capacity ? size_ - position_ : capacity);
        position_ += got;
        return true;
    }

private:
    uint64_t size_;
    uint64_t position_ = 0;
};

// The platform's services, except that every image opened is a FreeImage of the bench's size.
class FreeImageServices : public udisk::platform::ForwardingServices {
public:
    FreeImageServices() { previous_ = udisk::platform::setServices(this); }
    ~FreeImageServices() override { udisk::platform::setServices(previous_); }
    std::unique_ptr<ImageFile> openImage(const char*) override { return std::make_unique<FreeImage>(kImageBytes); }

private:
    Services* previous_;
};

int UDISK_CALL goOn(int, int, int) { return 1; }

// CPU time per chunk (the counter), over the null link, with the progress callback set.
void chunkCpu(benchmark::State& state, bool freeImage) {
    std::unique_ptr<FreeImageServices> services;
    if (freeImage) services = std::make_unique<FreeImageServices>();
    const std::string image = workspace().image;
    DeviceHandle handle = udisk::transport::registerLink(std::make_unique<NullLink>());
    for (auto _ : state) {
        if (udisk::partition::writeIso(handle, image.c_str(), goOn, 0) != 0) {
            state.SkipWithError("cmdWriteISO failed");
            break;
        }
    }
    udisk::transport::closeDevice(handle);
    // Without UseRealTime a rate counter is taken over CPU time: inverted, CPU seconds per chunk.
    state.counters["cpu_per_chunk"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (kImageBytes / kChunk)),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void chunk_cpu_reading_file(benchmark::State& state) { chunkCpu(state, false); }
void chunk_cpu_free_image(benchmark::State& state) { chunkCpu(state, true); }

BENCHMARK(chunk_cpu_reading_file)->Unit(benchmark::kMillisecond);
BENCHMARK(chunk_cpu_free_image)->Unit(benchmark::kMillisecond);

// The console report, then the two figures against their targets.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median decides, else the single run.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || medians_[name])) continue;
            medians_[name] = medians_[name] || median;
            real_[name] = run.GetAdjustedRealTime();
            if (auto it = run.counters.find("cpu_per_chunk"); it != run.counters.end()) perChunk_[name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (real_.count("write_library") && real_.count("write_plain_copy") && real_["write_plain_copy"] > 0) {
            const double ratio = real_["write_library"] / real_["write_plain_copy"];
            std::printf("\n256 MiB image: library %.1f ms, plain copy %.1f ms, ratio %.3f (target 1.1)%s\n",
                        real_["write_library"], real_["write_plain_copy"], ratio, ratio <= 1.1 ? "" : "  ABOVE");
        }
        for (const auto& [name, seconds] : perChunk_) {
            const double share = seconds / kWireSecondsPerChunk;
            std::printf("%s: %.2f us host CPU per chunk, %.2f%% of the chunk's wire time at 35 MB/s (target 1%%)%s\n",
                        name.c_str(), seconds * 1e6, share * 100, share <= 0.01 ? "" : "  ABOVE");
        }
    }

private:
    std::map<std::string, double> real_;
    std::map<std::string, double> perChunk_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
