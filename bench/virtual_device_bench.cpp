// The virtual device's speed against what its work needs at the least, each
// pair measured in the same run on the same file system:
//
//   identity       cmdGetTotalSectorCnt through the library   vs the device's own dispatch, called directly
//   write/read N   hidden-partition transfers of N bytes       vs pwrite of the data plus its spare records /
//                                                                 pread, files kept open
//   peak memory    one 1 GiB hidden write, in a new process    vs pwrite of the same buffer (MiB over it)
//   sm2 sign/send  cmdUsbSignPcVerify, cmdSendBuf              vs OpenSSL's own SM2 sign + verify,
//                                                                 encrypt + decrypt
//   first open     OpenDevice, the first in a new process      vs a later OpenDevice in the same process
//   udisk write    udisk hidden write of 64 MiB                vs dd bs=64K of the same file (a device with
//                                                                 fsync off against dd; the durable device,
//                                                                 which flushes at its close, against
//                                                                 dd conv=fsync)
//   transcript     1 MiB hidden writes with the transcript on  vs off (and the transcript's bytes per MiB)
//
// After the benchmarks a table gives each row's ratio and its goal. Run a
// Release build: build/bench/virtual_device_bench (the work files go below
// $TMPDIR, or UDISK_BENCH_DIR when set; about 3 GiB at most).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device/identity.h"
#include "emulator/firmware.h"
#include "hidden/hidden_io.h"
#include "platform/forwarding_services.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_link.h"
#include "sm2/channel.h"
#include "transport/handles.h"

#ifndef UDISK_TOOL
#error "UDISK_TOOL must name the udisk program"
#endif

namespace {

namespace fs = std::filesystem;
using udisk::platform::Services;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kSector = 512;
constexpr uint32_t kSpareRecord = 16;
constexpr uint64_t kPeakBytes = 1024 * kMiB;
constexpr uint64_t kToolBytes = 64 * kMiB;
constexpr char kSignId[] = "1234567812345678";

// The library's console output (the SM2 commands print their verdicts) goes nowhere.
class QuietServices : public udisk::platform::ForwardingServices {
public:
    void writeOut(std::string_view) override {}
    void writeOutWide(std::wstring_view) override {}
    void waitForKey() override {}
    bool readWord(char*, size_t) override { return false; }
};

// A device state: no pauses, a hidden partition of 2 GiB less 32 MiB, opened for writing.
std::string deviceState(const std::string& settings) {
    return R"({"format": 1, "settings": {"pauseScale": 0)" + settings +
           R"(}, "partition": {"hiddenSectors": 4194304, "hiddenSplit": 4128768},)"
           R"( "session": {"hiddenAccess": "readwrite"}})";
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// The work directory: devices and the plain files beside them, on one file system.
struct Workspace {
    fs::path dir;
    DeviceHandle device = UDISK_INVALID_HANDLE;      // durable (the default)
    DeviceHandle unsynced = UDISK_INVALID_HANDLE;    // settings.fsync off
    DeviceHandle transcribed = UDISK_INVALID_HANDLE; // settings.transcript on
    int plainData = -1, plainSpare = -1, plainLock = -1;
    QuietServices quiet;

    Workspace() {
        const char* base = std::getenv("UDISK_BENCH_DIR");
        std::random_device random;
        dir = fs::path(base ? base : fs::temp_directory_path().string()) /
              ("udisk-device-bench-" + std::to_string(random()));
        udisk::platform::setServices(&quiet);
        device = open("device", deviceState(""));
        unsynced = open("unsynced", deviceState(R"(, "fsync": false)"));
        transcribed = open("transcribed", deviceState(R"(, "transcript": true)"));
        plainData = ::open((dir / "plain.img").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        plainSpare = ::open((dir / "plain.oob").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        plainLock = ::open((dir / "plain.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The device's key pair for the SM2 rows, and data to read back.
        udisk::sm2::firmwareToGenerateKeyPair(device);
        udisk::sm2::firmwareToGenerateKeyPair(unsynced);
        std::vector<uint8_t> data = pattern(16 * kMiB, 1);
        udisk::hidden::hiddenPartWr(device, 0, data.data(), static_cast<uint32_t>(data.size()));
        if (::pwrite(plainData, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) std::abort();
        // The plain spare file as the device lays out its own: a record per
        // sector, written 64 KiB at a time (the system caches both alike).
        std::vector<uint8_t> records(64 * 1024, 0xFF);
        for (uint64_t at = 0; at < data.size() / kSector * kSpareRecord; at += records.size()) {
            if (::pwrite(plainSpare, records.data(), records.size(), static_cast<off_t>(at)) < 0) std::abort();
        }
    }
    ~Workspace() {
        for (DeviceHandle h : {device, unsynced, transcribed}) udisk::transport::closeDevice(h);
        ::close(plainData);
        ::close(plainSpare);
        ::close(plainLock);
        udisk::platform::setServices(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    DeviceHandle open(const std::string& name, const std::string& state) {
        fs::create_directories(dir / name);
        fs::permissions(dir / name, fs::perms::owner_all);
        std::ofstream(dir / name / "device.json") << state;
        fs::permissions(dir / name / "device.json", fs::perms::owner_read | fs::perms::owner_write);
        DeviceHandle h = udisk::transport::openDevice(("virtual:" + (dir / name).string()).c_str());
        if (h == UDISK_INVALID_HANDLE) {
            std::fprintf(stderr, "cannot open the virtual device %s\n", (dir / name).c_str());
            std::exit(1);
        }
        return h;
    }
    udisk::emulator::Device& emulator(DeviceHandle h) {
        return dynamic_cast<udisk::platform::VirtualLink&>(*udisk::transport::lookup(h)).device();
    }
};

Workspace& workspace() {
    static Workspace w;
    return w;
}

// --- identity

void identity_library(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state) benchmark::DoNotOptimize(udisk::device::getTotalSectorCnt(w.device));
}

void identity_dispatch(benchmark::State& state) {
    Workspace& w = workspace();
    udisk::emulator::Device& device = w.emulator(w.device);
    uint8_t cdb[16] = {0xFC, 0x01};
    uint8_t answer[4];
    for (auto _ : state) {
        udisk::emulator::Command command;
        command.cdb = cdb;
        command.direction = udisk::protocol::Direction::ToHost;
        command.data = answer;
        command.length = sizeof answer;
        benchmark::DoNotOptimize(device.execute(command));
        benchmark::DoNotOptimize(answer);
    }
}

// --- hidden transfers

void write_library(benchmark::State& state) {
    Workspace& w = workspace();
    std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)), 2);
    for (auto _ : state) {
        if (udisk::hidden::hiddenPartWr(w.device, 0, data.data(), static_cast<uint32_t>(data.size())) != 0) {
            state.SkipWithError("cmdHiddenPartWr failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void read_library(benchmark::State& state) {
    Workspace& w = workspace();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (udisk::hidden::hiddenPartRd(w.device, 0, data.data(), static_cast<uint32_t>(data.size())) != 0) {
            state.SkipWithError("cmdHiddenPartRd failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The least step every request of a shared device takes: an exclusive lock
// across processes and a look at the state file's identity (a change by
// another process or by hand).
class SharedStep {
public:
    explicit SharedStep(const Workspace& w) : w_(w) {
        if (::flock(w_.plainLock, LOCK_EX) != 0) std::abort();
        struct stat st {};
        benchmark::DoNotOptimize(::fstat(w_.plainLock, &st));
    }
    ~SharedStep() { ::flock(w_.plainLock, LOCK_UN); }

private:
    const Workspace& w_;
};

// The necessary work: the data and its spare records, one positioned write
// each; inside a step, with the old records read first (a spare record
// counts its sector's writes).
void writePlain(benchmark::State& state, bool inStep) {
    Workspace& w = workspace();
    std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)), 2);
    std::vector<uint8_t> spare(data.size() / kSector * kSpareRecord, 0xFF);
    for (auto _ : state) {
        std::optional<SharedStep> step;
        if (inStep) step.emplace(w);
        if (::pwrite(w.plainData, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) ||
            (inStep && ::pread(w.plainSpare, spare.data(), spare.size(), 0) != static_cast<ssize_t>(spare.size())) ||
            ::pwrite(w.plainSpare, spare.data(), spare.size(), 0) != static_cast<ssize_t>(spare.size())) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void readPlain(benchmark::State& state, bool inStep) {
    Workspace& w = workspace();
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::optional<SharedStep> step;
        if (inStep) step.emplace(w);
        if (::pread(w.plainData, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void write_plain(benchmark::State& state) { writePlain(state, false); }
void write_step(benchmark::State& state) { writePlain(state, true); }
void read_plain(benchmark::State& state) { readPlain(state, false); }
void read_step(benchmark::State& state) { readPlain(state, true); }

// --- peak memory of one 1 GiB write, beyond the caller's buffer

double runProgram(const std::vector<std::string>& args, std::string* output = nullptr);
std::string self();

// Resident memory now and at its peak since the last reset, in bytes.
uint64_t statusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) * 1024;
    }
    return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// In the child, a fresh process whose heap holds nothing yet: one 1 GiB
// write, through the library to the device in `directory` or with pwrite
// to `file`; prints the resident memory it added beyond its buffer, in MiB.
int peakChild(const char* how, const char* target) {
    std::vector<uint8_t> buffer = pattern(kPeakBytes, 3);
    resetPeak();
    const uint64_t before = statusValue("VmRSS:");
    bool ok = false;
    if (std::strcmp(how, "library") == 0) {
        const DeviceHandle h = udisk::transport::openDevice((std::string("virtual:") + target).c_str());
        ok = h != UDISK_INVALID_HANDLE &&
             udisk::hidden::hiddenPartWr(h, 0, buffer.data(), static_cast<uint32_t>(buffer.size())) == 0;
        udisk::transport::closeDevice(h);
    } else {
        const int fd = ::open(target, O_WRONLY | O_CLOEXEC);
        ok = fd >= 0 && ::pwrite(fd, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(buffer.size());
        if (fd >= 0) ::close(fd);
    }
    if (!ok) return 1;
    std::printf("%.3f\n", static_cast<double>(statusValue("VmHWM:") - before) / kMiB);
    return 0;
}

void peak_memory(benchmark::State& state) {
    Workspace& w = workspace();
    double library = 0, plain = 0;
    for (auto _ : state) {
        std::string a, b;
        if (runProgram({self(), "--peak", "library", (w.dir / "unsynced").string()}, &a) < 0 ||
            runProgram({self(), "--peak", "pwrite", (w.dir / "plain.img").string()}, &b) < 0) {
            state.SkipWithError("the 1 GiB write failed");
            break;
        }
        library = std::strtod(a.c_str(), nullptr);
        plain = std::strtod(b.c_str(), nullptr);
    }
    state.counters["library_MiB"] = library;
    state.counters["pwrite_MiB"] = plain;
}

// --- SM2 commands and OpenSSL's own SM2

struct Sm2Fixture {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ~Sm2Fixture() { EVP_PKEY_free(key); }
};
Sm2Fixture& sm2() {
    static Sm2Fixture f;
    return f;
}

void sm2_sign_library(benchmark::State& state) {
    Workspace& w = workspace();
    const DeviceHandle h = state.range(0) ? w.unsynced : w.device;
    for (auto _ : state) {
        if (udisk::sm2::usbSignPcVerify(h, kSignId) != 0) {
            state.SkipWithError("cmdUsbSignPcVerify failed");
            break;
        }
    }
}

// The device signs the challenge with the identity, the host verifies it.
void sm2_sign_openssl(benchmark::State& state) {
    EVP_PKEY* key = sm2().key;
    const uint8_t message[16] = {1, 2, 3};
    std::vector<uint8_t> der(128);
    for (auto _ : state) {
        size_t length = der.size();
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pc, kSignId, sizeof kSignId - 1);
        EVP_MD_CTX_set_pkey_ctx(md, pc);
        EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key);
        EVP_DigestSign(md, der.data(), &length, message, sizeof message);
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pc);
        md = EVP_MD_CTX_new();
        pc = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pc, kSignId, sizeof kSignId - 1);
        EVP_MD_CTX_set_pkey_ctx(md, pc);
        EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key);
        if (EVP_DigestVerify(md, der.data(), length, message, sizeof message) != 1) state.SkipWithError("verify");
        EVP_MD_CTX_free(md);
        EVP_PKEY_CTX_free(pc);
    }
}

void sm2_send_library(benchmark::State& state) {
    Workspace& w = workspace();
    const DeviceHandle h = state.range(0) ? w.unsynced : w.device;
    const std::vector<uint8_t> plain = pattern(32, 4);
    for (auto _ : state) {
        if (udisk::sm2::sendBuf(h, plain.data(), static_cast<int>(plain.size())) != 0) {
            state.SkipWithError("cmdSendBuf failed");
            break;
        }
    }
}

// The host encrypts for the device, the device decrypts.
void sm2_send_openssl(benchmark::State& state) {
    EVP_PKEY* key = sm2().key;
    const std::vector<uint8_t> plain = pattern(32, 4);
    std::vector<uint8_t> cipher(256), back(256);
    for (auto _ : state) {
        size_t length = cipher.size(), size = back.size();
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_encrypt_init(pc);
        EVP_PKEY_encrypt(pc, cipher.data(), &length, plain.data(), plain.size());
        EVP_PKEY_CTX_free(pc);
        pc = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(pc);
        if (EVP_PKEY_decrypt(pc, back.data(), &size, cipher.data(), length) <= 0) state.SkipWithError("decrypt");
        EVP_PKEY_CTX_free(pc);
    }
}

// --- OpenDevice, first in a process and later

// Runs `argv` and returns its wall time in seconds (negative when it failed);
// `output` gets what it printed.
double runProgram(const std::vector<std::string>& args, std::string* output) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (output) *output = text;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// In the child: the first OpenDevice of the process, timed; prints seconds.
int firstOpenChild(const char* directory) {
    const std::string path = std::string("virtual:") + directory;
    const auto start = std::chrono::steady_clock::now();
    DeviceHandle h = udisk::transport::openDevice(path.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (h == UDISK_INVALID_HANDLE) return 1;
    udisk::transport::closeDevice(h);
    std::printf("%.9f\n", seconds);
    return 0;
}

void open_first(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string directory = (w.dir / "device").string();
    for (auto _ : state) {
        std::string out;
        if (runProgram({self(), "--first-open", directory}, &out) < 0) {
            state.SkipWithError("the child could not open the device");
            break;
        }
        state.SetIterationTime(std::strtod(out.c_str(), nullptr));
    }
}

void open_later(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string path = "virtual:" + (w.dir / "device").string();
    for (auto _ : state) {
        DeviceHandle h = udisk::transport::openDevice(path.c_str());
        if (h == UDISK_INVALID_HANDLE) {
            state.SkipWithError("OpenDevice failed");
            break;
        }
        udisk::transport::closeDevice(h);
    }
}

// --- the udisk tool against dd

struct ToolFiles {
    std::string input, target;
    ToolFiles() {
        Workspace& w = workspace();
        input = (w.dir / "tool-input.bin").string();
        target = (w.dir / "dd-target.img").string();
        std::vector<uint8_t> data = pattern(kToolBytes, 5);
        std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                     static_cast<std::streamsize>(data.size()));
    }
};
ToolFiles& toolFiles() {
    static ToolFiles f;
    return f;
}

// Argument 0: the durable device (its close flushes the image files); 1: fsync off.
void udisk_hidden_write(benchmark::State& state) {
    Workspace& w = workspace();
    ToolFiles& f = toolFiles();
    const std::string device = "virtual:" + (w.dir / (state.range(0) ? "unsynced" : "device")).string();
    for (auto _ : state) {
        const double seconds = runProgram({UDISK_TOOL, "--device", device, "hidden", "write", "0", f.input});
        if (seconds < 0) {
            state.SkipWithError("udisk hidden write failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

// Argument 0: dd as it is; 1: conv=fsync, the output flushed before dd ends.
void dd_64k(benchmark::State& state) {
    ToolFiles& f = toolFiles();
    const std::string conv = state.range(0) ? "conv=notrunc,fsync" : "conv=notrunc";
    for (auto _ : state) {
        const double seconds = runProgram({"/bin/dd", "if=" + f.input, "of=" + f.target, "bs=64K", conv, "status=none"});
        if (seconds < 0) {
            state.SkipWithError("dd failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

// --- the transcript

void transcript(benchmark::State& state) {
    Workspace& w = workspace();
    const bool on = state.range(0) != 0;
    const DeviceHandle h = on ? w.transcribed : w.device;
    const fs::path file = w.dir / "transcribed" / "transcript.jsonl";
    std::vector<uint8_t> data = pattern(kMiB, 6);
    std::error_code ec;
    const auto sizeNow = [&] { return fs::exists(file, ec) ? static_cast<double>(fs::file_size(file, ec)) : 0.0; };
    const double before = sizeNow();
    for (auto _ : state) {
        if (udisk::hidden::hiddenPartWr(h, 0, data.data(), static_cast<uint32_t>(data.size())) != 0) {
            state.SkipWithError("cmdHiddenPartWr failed");
            break;
        }
    }
    if (on) {
        state.counters["log_bytes_per_MiB"] = (sizeNow() - before) / static_cast<double>(state.iterations());
        state.counters["log_file_MiB"] = sizeNow() / kMiB;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

BENCHMARK(identity_library);
BENCHMARK(identity_dispatch);
BENCHMARK(write_library)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(write_plain)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(read_library)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(read_plain)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(write_step)->Arg(512)->Arg(65536);
BENCHMARK(read_step)->Arg(512)->Arg(65536);
BENCHMARK(peak_memory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sm2_sign_library)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(sm2_sign_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(sm2_send_library)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(sm2_send_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(open_first)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(open_later)->Unit(benchmark::kMicrosecond);
BENCHMARK(udisk_hidden_write)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(dd_64k)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(transcript)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The console report, then one line per row: both times, the ratio and the goal.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // In microseconds; with --benchmark_repetitions the median decides.
            const std::string name = run.run_name.str();
            const double micros = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && (run.run_type != Run::RT_Iteration || medians_[name])) continue;
            medians_[name] = medians_[name] || median;
            times_[name] = micros;
            for (const auto& [key, counter] : run.counters) counters_[name + ":" + key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %14s %14s %9s %8s\n", "row", "subject", "baseline", "ratio", "goal");
        row("identity query", "identity_library", "identity_dispatch", 1.10);
        row("hidden write 512 B", "write_library/512", "write_plain/512", 1.5);
        row("hidden read 512 B", "read_library/512", "read_plain/512", 1.5);
        row("hidden write 64 KiB", "write_library/65536", "write_plain/65536", 1.10);
        row("hidden read 64 KiB", "read_library/65536", "read_plain/65536", 1.10);
        row("  512 B write, vs a step", "write_library/512", "write_step/512", 1.5);
        row("  512 B read, vs a step", "read_library/512", "read_step/512", 1.5);
        row("  64 KiB write, vs a step", "write_library/65536", "write_step/65536", 1.10);
        row("  64 KiB read, vs a step", "read_library/65536", "read_step/65536", 1.10);
        row("hidden write 16 MiB", "write_library/16777216", "write_plain/16777216", 1.05);
        row("hidden read 16 MiB", "read_library/16777216", "read_plain/16777216", 1.05);
        row("cmdUsbSignPcVerify", "sm2_sign_library/0", "sm2_sign_openssl", 0);
        row("  with fsync off", "sm2_sign_library/1", "sm2_sign_openssl", 0);
        row("cmdSendBuf", "sm2_send_library/0", "sm2_send_openssl", 0);
        row("  with fsync off", "sm2_send_library/1", "sm2_send_openssl", 0);
        row("first OpenDevice", "open_first/iterations:30/manual_time", "open_later", 0);
        row("udisk hidden write 64 MiB", "udisk_hidden_write/1/iterations:5/manual_time",
            "dd_64k/0/iterations:5/manual_time", 1.2);
        row("  durable, vs dd conv=fsync", "udisk_hidden_write/0/iterations:5/manual_time",
            "dd_64k/1/iterations:5/manual_time", 1.2);
        row("transcript on, 1 MiB", "transcript/1", "transcript/0", 2.0);
        const auto counter = [&](const std::string& key) {
            auto it = counters_.find(key);
            return it == counters_.end() ? -1.0 : it->second;
        };
        const double library = counter("peak_memory/iterations:1:library_MiB");
        const double plain = counter("peak_memory/iterations:1:pwrite_MiB");
        std::printf("%-28s %11.1f MiB %10.1f MiB %+7.1f MiB %s\n", "peak memory, 1 GiB write", library, plain,
                    library - plain, library - plain <= 1.0 ? "<= +1 MiB" : "<= +1 MiB (above)");
        std::printf("%-28s %11.0f B/MiB, file %.1f MiB\n", "transcript growth", counter("transcript/1:log_bytes_per_MiB"),
                    counter("transcript/1:log_file_MiB"));
        std::printf("(microseconds per operation; rows without a goal show their ratio only)\n");
    }

private:
    void row(const char* title, const std::string& subject, const std::string& baseline, double goal) {
        auto a = times_.find(subject), b = times_.find(baseline);
        if (a == times_.end() || b == times_.end() || b->second <= 0) {
            std::printf("%-28s (not measured)\n", title);
            return;
        }
        const double ratio = a->second / b->second;
        char goalText[32] = "";
        if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.2f%s", goal, ratio <= goal ? "" : " (above)");
        std::printf("%-28s %14.3f %14.3f %9.3f %8s\n", title, a->second, b->second, ratio, goalText);
    }

    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
    std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--first-open") == 0) return firstOpenChild(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
