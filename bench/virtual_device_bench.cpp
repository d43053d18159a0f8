// SPDX-License-Identifier: Apache-2.0
// The virtual device's speed against what its work needs at the least, each
// pair measured in the same run on the same file system:
//
//   identity       cmdGetTotalSectorCnt through the library   vs the same firmware behind the least step a
//                                                                 shared device can have (a robust
//                                                                 process-shared mutex with a generation
//                                                                 word), and with no step at all
//   write/read N   hidden-partition transfers of N bytes       vs pwrite of the data plus its spare records /
//                                                                 pread, files kept open; and the firmware
//                                                                 behind that least step doing them
//   processes      identity queries of 32 processes at once    vs one process alone (requests a second in
//                                                                 all), on a quiet and on a busy machine
//   provisioning   16 processes provisioning devices at once   vs one alone, times 16; flushes per device
//   the DLL        identity queries through UDiskApi.dll under  vs libudiskapi.so (UDISK_WINE_BENCH names
//                  Wine                                            the Windows build's identity_bench.exe)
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
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/access.h"
#include "device/identity.h"
#include "emulator/firmware.h"
#include "hidden/hidden_io.h"
#include "platform/forwarding_services.h"
#include "platform/platform.h"
#include "platform/virtual/directory_storage.h"
#include "platform/virtual/virtual_link.h"
#include "sm2/channel.h"
#include "transport/handles.h"

#if !defined(UDISK_TOOL) || !defined(UDISK_IDENTITY_BENCH)
#error "UDISK_TOOL and UDISK_IDENTITY_BENCH must name the udisk and identity_bench programs"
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
// Identity queries of the processes rows, in all; devices of the provisioning row, per process.
constexpr long kProcessQueries = 4000000;
constexpr int kProvisionedEach = 12;
constexpr int kProvisioners = 16;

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

// --- the floors: the same firmware behind the least step a shared device
// can have (a robust process-shared mutex, a generation word beside it), and
// with no step at all

// The lock of a floor device, in a file that every process maps.
struct FloorLock {
    pthread_mutex_t mutex;
    uint64_t generation;
};

FloorLock* mapFloorLock(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(FloorLock)) != 0) std::abort();
    void* map = ::mmap(nullptr, sizeof(FloorLock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) std::abort();
    return static_cast<FloorLock*>(map);
}

void initFloorLock(FloorLock* lock) {
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&lock->mutex, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

// A storage that is nothing but the step: the lock (none when null), the
// generation read under it, the state kept in memory, the image files
// `data` and `spare` read and written in place.
class FloorStorage : public udisk::emulator::Storage {
public:
    FloorStorage(FloorLock* lock, int data, int spare) : lock_(lock), data_(data), spare_(spare) {}
    bool lock() override { return !lock_ || ::pthread_mutex_lock(&lock_->mutex) == 0; }
    void unlock() override {
        if (lock_) ::pthread_mutex_unlock(&lock_->mutex);
    }
    void removeStaleTemporaries() override {}
    udisk::emulator::StateVersion stateVersion() override {
        udisk::emulator::StateVersion version;
        version.generation = lock_ ? lock_->generation : 0;
        return version;
    }
    Read loadState(std::string& text) override {
        text = state_;
        return Read::Loaded;
    }
    bool saveState(std::string_view text, uint64_t generation, bool) override {
        state_ = text;
        if (lock_) lock_->generation = generation;
        return true;
    }
    std::string stateName() const override { return "floor.json"; }
    bool appendLine(const std::string&, std::string_view, uint64_t) override { return true; }
    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override {
        const ssize_t n = ::pread(fileOf(name), out, count, static_cast<off_t>(offset));
        if (n < 0) return false;
        std::fill(out + n, out + count, uint8_t{0});
        return true;
    }
    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override {
        return ::pwrite(fileOf(name), data, count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    }
    bool flushImages() override { return true; }
    const udisk::emulator::StorageError& error() const override { return error_; }
    uint32_t invalidStateError() const override { return EINVAL; }

private:
    int fileOf(const std::string& name) const { return name == "hidden.oob" ? spare_ : data_; }

    FloorLock* lock_;
    int data_, spare_;
    std::string state_ = deviceState("");
    udisk::emulator::StorageError error_;
};

std::unique_ptr<udisk::emulator::Device> floorDevice(FloorLock* lock, int data, int spare) {
    if (lock) initFloorLock(lock);
    std::string error;
    auto device = udisk::emulator::Device::open(std::make_unique<FloorStorage>(lock, data, spare), &error);
    if (!device) {
        std::fprintf(stderr, "the floor device does not open: %s\n", error.c_str());
        std::exit(1);
    }
    return device;
}

// One request of the firmware, as the link hands it over.
udisk::emulator::Outcome request(udisk::emulator::Device& device, uint8_t* cdb, udisk::protocol::Direction direction,
                                 uint8_t* data, uint32_t length) {
    udisk::emulator::Command command;
    command.cdb = cdb;
    command.direction = direction;
    command.data = data;
    command.length = length;
    return device.execute(command);
}

// The work directory: devices and the plain files beside them, on one file system.
struct Workspace {
    fs::path dir;
    DeviceHandle device = UDISK_INVALID_HANDLE;       // durable (the default)
    DeviceHandle unsynced = UDISK_INVALID_HANDLE;     // settings.fsync off
    DeviceHandle transcribed = UDISK_INVALID_HANDLE;  // settings.transcript on
    int plainData = -1, plainSpare = -1;
    QuietServices quiet;
    std::unique_ptr<udisk::emulator::Device> mutexFloor, noStep;  // the firmware behind the floors' steps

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
        mutexFloor = floorDevice(mapFloorLock(dir / "floor.lock"), plainData, plainSpare);
        noStep = floorDevice(nullptr, plainData, plainSpare);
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
        mutexFloor.reset();
        noStep.reset();
        ::close(plainData);
        ::close(plainSpare);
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

// The firmware of a floor device: 1, behind the mutex step; 0, with no step.
void identity_floor(benchmark::State& state) {
    Workspace& w = workspace();
    udisk::emulator::Device& device = state.range(0) ? *w.mutexFloor : *w.noStep;
    uint8_t cdb[16] = {0xFC, static_cast<uint8_t>(udisk::protocol::Sub::GetTotalSectorCnt)};
    uint8_t answer[4];
    for (auto _ : state) {
        benchmark::DoNotOptimize(request(device, cdb, udisk::protocol::Direction::ToHost, answer, sizeof answer));
        benchmark::DoNotOptimize(answer);
    }
}

// --- hidden transfers

// A loop of hidden transfers of range(0) bytes, each made by `one` on the
// buffer (a pattern to write, or room to read into); `one` tells whether it
// worked, `failure` names what failed otherwise.
template <typename One>
void transfers(benchmark::State& state, bool write, const char* failure, One one) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data = write ? pattern(size, 2) : std::vector<uint8_t>(size);
    for (auto _ : state) {
        if (!one(data)) {
            state.SkipWithError(failure);
            break;
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

uint32_t length(const std::vector<uint8_t>& data) { return static_cast<uint32_t>(data.size()); }

void write_library(benchmark::State& state) {
    const DeviceHandle h = workspace().device;
    transfers(state, true, "cmdHiddenPartWr failed", [&](std::vector<uint8_t>& data) {
        return udisk::hidden::hiddenPartWr(h, 0, data.data(), length(data)) == 0;
    });
}

void read_library(benchmark::State& state) {
    const DeviceHandle h = workspace().device;
    transfers(state, false, "cmdHiddenPartRd failed", [&](std::vector<uint8_t>& data) {
        return udisk::hidden::hiddenPartRd(h, 0, data.data(), length(data)) == 0;
    });
}

// The necessary work: the data and its spare records, one positioned write each.
void write_plain(benchmark::State& state) {
    Workspace& w = workspace();
    const std::vector<uint8_t> spare(static_cast<size_t>(state.range(0)) / kSector * kSpareRecord, 0xFF);
    transfers(state, true, "pwrite failed", [&](std::vector<uint8_t>& data) {
        return ::pwrite(w.plainData, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) &&
               ::pwrite(w.plainSpare, spare.data(), spare.size(), 0) == static_cast<ssize_t>(spare.size());
    });
}

void read_plain(benchmark::State& state) {
    Workspace& w = workspace();
    transfers(state, false, "pread failed", [&](std::vector<uint8_t>& data) {
        return ::pread(w.plainData, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
    });
}

// The firmware behind the mutex step on the plain files: the same system
// calls the device makes (a write also reads the old spare records, whose
// write counts it moves on).
void hidden_floor(benchmark::State& state, bool write) {
    udisk::emulator::Device& device = *workspace().mutexFloor;
    uint8_t cdb[16] = {0xFC, static_cast<uint8_t>(udisk::protocol::Sub::HiddenPart),
                       static_cast<uint8_t>(write ? udisk::protocol::kHiddenWrite : udisk::protocol::kHiddenRead)};
    const auto direction = write ? udisk::protocol::Direction::ToDevice : udisk::protocol::Direction::ToHost;
    transfers(state, write, write ? "the floor's write failed" : "the floor's read failed",
              [&](std::vector<uint8_t>& data) {
                  return request(device, cdb, direction, data.data(), length(data)).status == 0;
              });
}
void write_floor(benchmark::State& state) { hidden_floor(state, true); }
void read_floor(benchmark::State& state) { hidden_floor(state, false); }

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
        ::execvp(argv[0], argv.data());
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

// --- many processes on one device, and provisioning many devices at once

// Children started with a pipe on their standard input and one on their
// output: each says "ready" when it can begin, begins when its input ends,
// and prints one line of results at its end.
struct Children {
    std::vector<pid_t> pids;
    std::vector<pid_t> hogs;  // busy loops that keep the machine's processors busy
    int start = -1;           // write end of the children's input
    int results = -1;         // read end of their output
    std::string buffered;

    bool spawn(const std::vector<std::vector<std::string>>& commands) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
        for (const auto& args : commands) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(in[0], 0);
                ::dup2(out[1], 1);
                ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
                std::vector<char*> argv;
                for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            if (pid < 0) return false;
            pids.push_back(pid);
        }
        ::close(in[0]);
        ::close(out[1]);
        start = in[1];
        results = out[0];
        return true;
    }
    // As many busy loops as the machine has processors.
    void keepBusy() {
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (unsigned long n = 0;; ++n) benchmark::DoNotOptimize(n);
            }
            hogs.push_back(pid);
        }
    }
    bool line(std::string& out) {
        for (;;) {
            if (size_t end = buffered.find('\n'); end != std::string::npos) {
                out = buffered.substr(0, end);
                buffered.erase(0, end + 1);
                return true;
            }
            char chunk[512];
            const ssize_t n = ::read(results, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }
    // Waits until every child is ready, lets them begin, and returns their result lines.
    std::vector<std::string> run() {
        std::vector<std::string> lines;
        std::string text;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (!line(text) || text != "ready") return {};
        }
        ::close(std::exchange(start, -1));
        for (size_t i = 0; i < pids.size(); ++i) {
            if (!line(text)) return {};
            lines.push_back(text);
        }
        return lines;
    }
    ~Children() {
        for (pid_t pid : hogs) ::kill(pid, SIGKILL);
        if (start >= 0) ::close(start);
        if (results >= 0) ::close(results);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        for (pid_t pid : hogs) ::waitpid(pid, nullptr, 0);
    }
};

// Runs `commands` as children at once (with the processors kept busy
// meanwhile when `busy`); returns the nanoseconds the slowest took (the
// first number of each result line, given in `lines`), 0 when one failed.
long long slowest(const std::vector<std::vector<std::string>>& commands, bool busy,
                  std::vector<std::string>* lines = nullptr) {
    Children children;
    if (busy) children.keepBusy();
    const std::vector<std::string> results = children.spawn(commands) ? children.run() : std::vector<std::string>{};
    if (results.size() != commands.size()) return 0;
    long long most = 1;
    for (const std::string& line : results) most = std::max(most, std::atoll(line.c_str()));
    if (lines) *lines = results;
    return most;
}

// In a child: ready, then the start.
void readyAndWait() {
    std::printf("ready\n");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

// In a child: `count` identity queries through the library (`how` "library",
// on the device in `target`) or of the firmware behind the mutex floor
// ("floor", the lock in the file `target`); prints the nanoseconds they took.
int queriesChild(const char* how, const char* target, long count) {
    QuietServices quiet;
    udisk::platform::setServices(&quiet);
    const bool library = std::strcmp(how, "library") == 0;
    DeviceHandle handle = UDISK_INVALID_HANDLE;
    std::unique_ptr<udisk::emulator::Device> floor;
    if (library) {
        handle = udisk::transport::openDevice((std::string("virtual:") + target).c_str());
        if (handle == UDISK_INVALID_HANDLE) return 1;
    } else {
        std::string error;
        floor = udisk::emulator::Device::open(std::make_unique<FloorStorage>(mapFloorLock(target), -1, -1), &error);
        if (!floor) return 1;
    }
    uint8_t cdb[16] = {0xFC, static_cast<uint8_t>(udisk::protocol::Sub::GetTotalSectorCnt)};
    uint8_t answer[4];
    readyAndWait();
    const auto begin = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const bool ok = library ? udisk::device::getTotalSectorCnt(handle) > 0
                                : request(*floor, cdb, udisk::protocol::Direction::ToHost, answer, 4).status == 0;
        if (!ok) return 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("%lld\n", static_cast<long long>(took.count()));
    udisk::transport::closeDevice(handle);
    return 0;
}

// Identity queries a second of range(0) processes at once on one device, in
// all: range(1) 1, the library; 0, the firmware behind the mutex floor;
// range(2) 1, with the machine's processors kept busy meanwhile.
void processes(benchmark::State& state) {
    Workspace& w = workspace();
    const long count = kProcessQueries / state.range(0);
    const bool library = state.range(1) != 0;
    const std::string target = library ? (w.dir / "device").string() : (w.dir / "floor.lock").string();
    double rate = 0;
    for (auto _ : state) {
        const std::vector<std::vector<std::string>> commands(
            static_cast<size_t>(state.range(0)),
            {self(), "--queries", library ? "library" : "floor", target, std::to_string(count)});
        const long long nanos = slowest(commands, state.range(2) != 0);
        if (nanos == 0) {
            state.SkipWithError("a child failed");
            break;
        }
        rate = static_cast<double>(count) * static_cast<double>(state.range(0)) * 1e9 / static_cast<double>(nanos);
    }
    state.counters["requests_per_s"] = rate;
}

// In a child: provisions each device directory of `dirs` as a station
// would (open, identity, the user password set, login, 1 MiB written to the
// hidden partition, a key pair made, the device's and the host's
// signatures checked, close); prints the nanoseconds and the flushes.
int provisionChild(const std::vector<std::string>& dirs) {
    QuietServices quiet;
    udisk::platform::setServices(&quiet);
    const std::vector<uint8_t> data = pattern(kMiB, 7);
    const auto* factory = reinterpret_cast<const unsigned char*>("user1234");
    const auto* chosen = reinterpret_cast<const unsigned char*>("station1");
    readyAndWait();
    const uint64_t flushesBefore = udisk::platform::virtualDeviceFlushes();
    const auto begin = std::chrono::steady_clock::now();
    for (const std::string& dir : dirs) {
        const DeviceHandle h = udisk::transport::openDevice(("virtual:" + dir).c_str());
        unsigned short vid = 0, pid = 0;
        unsigned char serial[9];
        std::vector<uint8_t> buffer = data;
        const bool ok = h != UDISK_INVALID_HANDLE && udisk::device::getTotalSectorCnt(h) > 0 &&
                        udisk::device::getDevVidPidSn(h, &vid, &pid, serial) == 0 &&
                        udisk::access::changePasswd(h, factory, 8, chosen, 8) == 0 &&
                        udisk::access::login(h, chosen, 8) == 0 &&
                        udisk::hidden::hiddenPartWr(h, 0, buffer.data(), static_cast<uint32_t>(buffer.size())) == 0 &&
                        udisk::sm2::firmwareToGenerateKeyPair(h) == 0 && udisk::sm2::usbSignPcVerify(h, kSignId) == 0 &&
                        udisk::sm2::sendGenerateECKey(h) == 0 && udisk::sm2::pcSignUsbVerify(h) == 0;
        if (udisk::transport::closeDevice(h) != 0 || !ok) return 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("%lld %llu\n", static_cast<long long>(took.count()),
                static_cast<unsigned long long>(udisk::platform::virtualDeviceFlushes() - flushesBefore));
    return 0;
}

// A device as the library makes it (in an empty directory), with no pauses
// and its hidden area open.
std::string made(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const DeviceHandle h = udisk::transport::openDevice(("virtual:" + dir.string()).c_str());
    const bool made = h != UDISK_INVALID_HANDLE && workspace().emulator(h).editAndSave([](udisk::emulator::Json& s) {
        s["settings"]["pauseScale"] = 0;
        s["session"]["hiddenAccess"] = "readwrite";
    });
    if (udisk::transport::closeDevice(h) != 0 || !made) {
        std::fprintf(stderr, "cannot make the device %s\n", dir.c_str());
        std::exit(1);
    }
    return dir.string();
}

// Devices a second provisioned by range(0) processes at once, each with
// kProvisionedEach durable devices of its own, made beforehand as the
// library makes a device.
void provisioning(benchmark::State& state) {
    Workspace& w = workspace();
    const int processes = static_cast<int>(state.range(0));
    double rate = 0, flushes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::vector<std::string>> commands;
        for (int p = 0; p < processes; ++p) {
            std::vector<std::string> args{self(), "--provision"};
            for (int d = 0; d < kProvisionedEach; ++d) {
                const std::string name = "provision-" + std::to_string(p) + "-" + std::to_string(d);
                args.push_back(made(w.dir / name));
            }
            commands.push_back(args);
        }
        state.ResumeTiming();
        std::vector<std::string> lines;
        const long long nanos = slowest(commands, false, &lines);
        if (nanos == 0) {
            state.SkipWithError("a provisioning child failed");
            break;
        }
        unsigned long long all = 0;
        for (const std::string& line : lines) {
            long long took = 0;
            unsigned long long count = 0;
            std::sscanf(line.c_str(), "%lld %llu", &took, &count);
            all += count;
        }
        const double devices = static_cast<double>(processes) * kProvisionedEach;
        rate = devices * 1e9 / static_cast<double>(nanos);
        flushes = static_cast<double>(all) / devices;
    }
    state.counters["devices_per_s"] = rate;
    state.counters["flushes_per_device"] = flushes;
}

// In a child: what the disk allows a provisioned device at the least, its
// 1 MiB of hidden data written to a new file and flushed, `count` times in
// the directory `dir`; prints the nanoseconds.
int diskChild(const char* dir, int count) {
    const std::vector<uint8_t> data = pattern(kMiB, 8);
    readyAndWait();
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(dir) + "/" + std::to_string(::getpid()) + "-" + std::to_string(i);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok =
            fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        if (!ok) return 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
    std::printf("%lld 0\n", static_cast<long long>(took.count()));
    return 0;
}

// The same as a rate of devices: 1 MiB files written and flushed a second
// by kProvisioners processes at once, kProvisionedEach each.
void provisioning_disk(benchmark::State& state) {
    Workspace& w = workspace();
    const fs::path dir = w.dir / "disk-floor";
    double rate = 0;
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        const std::vector<std::vector<std::string>> commands(
            kProvisioners, {self(), "--disk", dir.string(), std::to_string(kProvisionedEach)});
        const long long nanos = slowest(commands, false);
        if (nanos == 0) {
            state.SkipWithError("a child failed");
            break;
        }
        rate = static_cast<double>(kProvisioners) * kProvisionedEach * 1e9 / static_cast<double>(nanos);
    }
    state.counters["devices_per_s"] = rate;
}

// Identity queries through the exported API, in a program of their own:
// libudiskapi.so, and UDiskApi.dll under Wine when UDISK_WINE_BENCH names the
// Windows build's identity_bench.exe.
void exported(benchmark::State& state) {
    Workspace& w = workspace();
    const std::string dir = (w.dir / "unsynced").string();
    const char* windows = std::getenv("UDISK_WINE_BENCH");
    const auto measure = [](const std::vector<std::string>& args) {
        std::string out;
        if (runProgram(args, &out) < 0 || out.rfind("identity_us ", 0) != 0) return -1.0;
        return std::strtod(out.c_str() + 12, nullptr);
    };
    double so = 0, dll = -1;
    for (auto _ : state) {
        so = measure({UDISK_IDENTITY_BENCH, dir});
        if (windows) dll = measure({"/usr/bin/env", "wine", windows, "Z:" + dir});
    }
    if (so < 0) state.SkipWithError("identity_bench failed");
    state.counters["so_us"] = so;
    state.counters["dll_us"] = dll;
}

// --- the udisk tool against dd

struct ToolFiles {
    std::string input, target;
    ToolFiles() {
        Workspace& w = workspace();
        input = (w.dir / "tool-input.bin").string();
        target = (w.dir / "dd-target.img").string();
        std::vector<uint8_t> data = pattern(kToolBytes, 5);
        std::ofstream(input, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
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
        const double seconds =
            runProgram({"/bin/dd", "if=" + f.input, "of=" + f.target, "bs=64K", conv, "status=none"});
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
BENCHMARK(identity_floor)->Arg(1)->Arg(0);
BENCHMARK(write_library)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(write_plain)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(write_floor)->Arg(512)->Arg(65536);
BENCHMARK(read_library)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(read_plain)->Arg(512)->Arg(65536)->Arg(16 << 20);
BENCHMARK(read_floor)->Arg(512)->Arg(65536);
BENCHMARK(processes)
    ->Args({1, 1, 0})
    ->Args({8, 1, 0})
    ->Args({32, 1, 0})
    ->Args({32, 0, 0})
    ->Args({1, 1, 1})
    ->Args({32, 1, 1})
    ->Args({32, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(provisioning)->Arg(1)->Arg(kProvisioners)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(provisioning_disk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(exported)->Iterations(1)->Unit(benchmark::kMillisecond);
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
        row("identity query", "identity_library", "identity_floor/1", 2.0);
        row("  the mutex floor, no step", "identity_floor/1", "identity_floor/0", 0);
        row("hidden write 512 B", "write_library/512", "write_plain/512", 1.3);
        row("hidden read 512 B", "read_library/512", "read_plain/512", 1.3);
        row("hidden write 64 KiB", "write_library/65536", "write_plain/65536", 1.10);
        row("hidden read 64 KiB", "read_library/65536", "read_plain/65536", 1.10);
        row("  512 B write, vs the floor", "write_library/512", "write_floor/512", 1.3);
        row("  512 B read, vs the floor", "read_library/512", "read_floor/512", 1.3);
        row("  64 KiB write, vs the floor", "write_library/65536", "write_floor/65536", 1.10);
        row("  64 KiB read, vs the floor", "read_library/65536", "read_floor/65536", 1.10);
        row("  floor 512 B write / pwrite", "write_floor/512", "write_plain/512", 0);
        row("  floor 512 B read / pread", "read_floor/512", "read_plain/512", 0);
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
        // Rates: the subject's share of its baseline's (1.0 as many a second; higher is better).
        std::printf("\n%-28s %14s %14s %9s %8s\n", "rate (higher is better)", "subject", "baseline", "share", "goal");
        const auto rate = [&](const char* title, const std::string& subject, const std::string& baseline, double goal) {
            const double a = counter(subject), b = counter(baseline);
            if (a <= 0 || b <= 0) {
                std::printf("%-28s (not measured)\n", title);
                return;
            }
            char goalText[32] = "";
            if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.2f%s", goal, a / b >= goal ? "" : " (below)");
            std::printf("%-28s %14.0f %14.0f %9.3f %8s\n", title, a, b, a / b, goalText);
        };
        const std::string queries = "processes/";
        const std::string tail = "/iterations:1:requests_per_s";
        rate("32 processes, requests/s", queries + "32/1/0" + tail, queries + "1/1/0" + tail, 0.5);
        rate("  8 processes", queries + "8/1/0" + tail, queries + "1/1/0" + tail, 0);
        rate("  32, the mutex floor", queries + "32/0/0" + tail, queries + "1/1/0" + tail, 0);
        rate("  32 on a busy machine", queries + "32/1/1" + tail, queries + "1/1/0" + tail, 0.5);
        rate("  32, floor, busy machine", queries + "32/0/1" + tail, queries + "1/1/0" + tail, 0);
        rate("  one alone, busy machine", queries + "1/1/1" + tail, queries + "1/1/0" + tail, 0);
        const std::string provisioned = "provisioning/";
        const std::string each = "/iterations:1:devices_per_s";
        const double alone = counter(provisioned + "1" + each);
        counters_["linear"] = alone > 0 ? alone * kProvisioners : -1;
        rate("16 provisioning, devices/s", provisioned + std::to_string(kProvisioners) + each, "linear", 0);
        rate("  vs the disk's floor", provisioned + std::to_string(kProvisioners) + each,
             "provisioning_disk/iterations:1:devices_per_s", 0);
        std::printf("%-28s %14.1f %14.1f (one process alone)\n", "  flushes per device",
                    counter(provisioned + std::to_string(kProvisioners) + "/iterations:1:flushes_per_device"),
                    counter(provisioned + "1/iterations:1:flushes_per_device"));
        const double so = counter("exported/iterations:1:so_us"), dll = counter("exported/iterations:1:dll_us");
        if (so > 0 && dll > 0) {
            std::printf("%-28s %14.3f %14.3f %9.3f %8s\n", "the DLL under Wine vs .so", dll, so, dll / so,
                        dll / so <= 3.0 ? "3.00" : "3.00 (above)");
        } else {
            std::printf("%-28s %14s %14.3f (set UDISK_WINE_BENCH to the Windows build's identity_bench.exe)\n",
                        "the DLL under Wine vs .so", "-", so);
        }
        const double library = counter("peak_memory/iterations:1:library_MiB");
        const double plain = counter("peak_memory/iterations:1:pwrite_MiB");
        std::printf("%-28s %11.1f MiB %10.1f MiB %+7.1f MiB %s\n", "peak memory, 1 GiB write", library, plain,
                    library - plain, library - plain <= 1.0 ? "<= +1 MiB" : "<= +1 MiB (above)");
        std::printf("%-28s %11.0f B/MiB, file %.1f MiB\n", "transcript growth",
                    counter("transcript/1:log_bytes_per_MiB"), counter("transcript/1:log_file_MiB"));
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
    if (argc == 5 && std::strcmp(argv[1], "--queries") == 0) return queriesChild(argv[2], argv[3], std::atol(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "--disk") == 0) return diskChild(argv[2], std::atoi(argv[3]));
    if (argc >= 2 && std::strcmp(argv[1], "--provision") == 0) {
        return provisionChild(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) return peakChild(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
