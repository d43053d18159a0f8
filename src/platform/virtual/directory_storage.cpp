// The virtual device's directory, the same on every system over the
// primitives of directory_system.h.
//
// device.lock is mapped into every process that opens the device: its lock
// makes each request one step for every handle and process, and the
// generation beside it tells a step without a system call whether another
// handle saved since. Edits of device.json by hand are noticed by its
// identity, looked at outside the lock at most every kIdentityLookMs. The
// state is replaced through a private temporary file that is flushed and
// put in the place of device.json in one step.
//
// Every file is opened relative to the directory, never through a link, and
// only when it is a regular file; the directory and its files must be the
// caller's (or the system's) and writable by no one else, as ssh wants.
#include "platform/virtual/directory_storage.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/virtual/directory_lock.h"
#include "platform/virtual/directory_system.h"

namespace udisk::platform {
namespace {

using namespace directory_system;

constexpr char kStateFile[] = "device.json";
constexpr char kLockFile[] = "device.lock";
// Temporary files of a save: "device.json.tmp.<unique>" (and the fixed
// "device.json.tmp" of earlier versions); any of them seen on open is stale.
constexpr std::string_view kTemporaryPrefix = "device.json.tmp";
// Tries at a name of a new temporary file.
constexpr int kTemporaryAttempts = 16;
// How much of a file one read takes.
constexpr size_t kReadChunk = 65536;
// How often the state file's identity is looked at for edits by hand.
constexpr uint64_t kIdentityLookMs = 100;

uint64_t (*g_clock)() = coarseMilliseconds;

// A suffix that no other process, and no other call, uses: ".<process>.<random>.<n>".
std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = randomSeed();
    char text[64];
    std::snprintf(text, sizeof text, ".%" PRIu64 ".%" PRIx64 ".%" PRIu64, processId(), seed, counter.fetch_add(1));
    return text;
}

bool temporary(std::string_view name) { return name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix; }

// The line older versions read from device.lock: the generation of the last save, 20 digits.
void writeGenerationLine(char* line, uint64_t generation) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%020" PRIu64 "\n", generation);
    std::memcpy(line, text, static_cast<size_t>(length));
}

// The generation at the start of `text` (0 when there is none).
uint64_t parseGeneration(const char* text, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value;
}

// "<action> <path>: <the system's reason>" with the last error.
emulator::StorageError failure(const std::string& action, const std::string& path) {
    const uint32_t code = lastError();
    return {code, action + " " + path + ": " + message(code)};
}

// One object of the device as ssh's strict modes judge it: refused (with
// `error`) when someone else owns it or others may write to it, a warning
// when others may read it; either with the fix.
bool judge(const Directory& dir, const std::string& name, bool directory, std::vector<std::string>& warnings,
           emulator::StorageError& error) {
    const std::string path = directory ? dir.path : join(dir.path, name);
    Protection seen;
    if (!protection(dir, name, directory, seen)) {
        if (!directory) return true;  // gone meanwhile: nothing to judge
        error = failure("cannot open", path);
        return false;
    }
    const std::string fix = privateFix(path, directory);
    if (!seen.owned) {
        error = {kSystem.refused, path + " belongs to another " + kSystem.ownerKind + " (" + seen.owner +
                                      "), not to you (" + seen.caller + "): refused; use a directory of your own"};
        return false;
    }
    if (seen.othersWrite) {
        error = {kSystem.refused, path + " is writable by other users: refused (" + fix + ")"};
        return false;
    }
    if (seen.othersRead) {
        warnings.push_back(std::string(directory ? "virtual device " : "virtual device file ") + path +
                           " is readable by other users (" + fix + ")");
    }
    return true;
}

// What the process's handles of one directory share: device.lock's lock and
// memory, and the state file's identity as the process last knew it (with
// the edits by hand noticed since).
class SharedDirectory final : public DirectoryLock {
public:
    SharedDirectory(std::string key, std::unique_ptr<SharedLockFile> file, std::shared_ptr<const Directory> dir)
        : DirectoryLock(std::move(key), std::move(file)), dir_(std::move(dir)) {}

    // How many edits by hand the process has noticed.
    uint64_t edits() const { return edits_.load(std::memory_order_relaxed); }

    // The state file as it was just loaded or saved: not an edit.
    void know(const Identity& identity) {
        std::lock_guard<std::mutex> guard(mutex_);
        known_ = identity;
        knownValid_ = true;
    }

protected:
    // Outside the lock, at most every kIdentityLookMs: whether device.json is
    // still the file the process last loaded or saved.
    void beforeLocking() override {
        const uint64_t now = g_clock();
        uint64_t last = lastLook_.load(std::memory_order_relaxed);
        if (now - last < kIdentityLookMs || !lastLook_.compare_exchange_strong(last, now)) return;
        Identity identity{};
        const bool found = identityOf(*dir_, kStateFile, identity);
        std::lock_guard<std::mutex> guard(mutex_);
        if (knownValid_ && (!found || identity != known_)) {
            edits_.fetch_add(1, std::memory_order_relaxed);
            knownValid_ = false;
        }
    }

private:
    std::shared_ptr<const Directory> dir_;
    std::atomic<uint64_t> lastLook_{0};
    std::atomic<uint64_t> edits_{0};
    std::mutex mutex_;
    Identity known_{};
    bool knownValid_ = false;
};

class DirectoryStorage final : public emulator::Storage {
public:
    DirectoryStorage(std::shared_ptr<const Directory> dir, std::shared_ptr<SharedDirectory> steps)
        : dir_(std::move(dir)), steps_(std::move(steps)) {}

    bool lock() override { return steps_->lock() || fail("cannot lock", kLockFile); }

    void unlock() override { steps_->unlock(); }

    void removeStaleTemporaries() override {
        std::vector<Entry> entries;
        list(*dir_, entries);
        for (const Entry& entry : entries) {
            if (temporary(entry.name) && !entry.directory) remove(*dir_, entry.name);
        }
    }

    // Under the lock: the generation another handle's save (or a take-over)
    // moved, and the edits by hand the process noticed.
    emulator::StateVersion stateVersion() override {
        emulator::StateVersion version;
        version.generation = steps_->shared().generation;
        version.file[0] = steps_->edits();
        return version;
    }

    Read loadState(std::string& text) override {
        File file = open(*dir_, kStateFile, Open::Read);
        if (!file) {
            const bool missing = lastError() == kSystem.notFound;
            fail("cannot read", kStateFile);
            return missing ? Read::Missing : Read::Failed;
        }
        text.clear();
        std::string chunk(kReadChunk, '\0');
        auto* into = reinterpret_cast<uint8_t*>(chunk.data());
        for (;;) {
            size_t got = 0;
            if (!directory_system::readAt(file, text.size(), into, chunk.size(), got)) {
                fail("cannot read", kStateFile);
                return Read::Failed;
            }
            if (got == 0) break;
            text.append(chunk, 0, got);
        }
        Identity identity{};
        bool named = false;
        if (identityOf(file, identity, named)) steps_->know(identity);
        if (kSystem.holdsStateFile) held_ = std::move(file);
        return Read::Loaded;
    }

    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        std::string name;
        File file = createTemporary(name);
        bool ok = file &&
                  directory_system::writeAt(file, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
                  (!durable || flush(file));
        // A file that is open cannot be put in another's place on every system.
        if (ok && !kSystem.holdsStateFile) ok = file.close();
        if (ok) ok = replace(*dir_, name, kStateFile, durable);
        if (!ok) {
            const uint32_t code = lastError();
            discard(file, name);
            setLastError(code);
            return fail("cannot write", kStateFile);
        }
        replaced(std::move(file));
        steps_->shared().generation = generation;
        writeGenerationLine(steps_->legacyLine(), generation);
        return true;
    }

    std::string stateName() const override { return join(dir_->path, kStateFile); }

    bool appendLine(const std::string& name, std::string_view line, uint64_t limit) override {
        std::string text(line);
        text += '\n';
        File file = open(*dir_, name, Open::Append);
        if (!file) return fail("cannot write", name);
        uint64_t bytes = 0;
        if (limit > 0 && size(file, bytes) && bytes > 0 && bytes + text.size() > limit) {
            file.reset();
            if (!replace(*dir_, name, name + ".1", false)) return fail("cannot rotate", name);
            file = open(*dir_, name, Open::Append);
            if (!file) return fail("cannot write", name);
        }
        if (!append(file, text.data(), text.size())) return fail("cannot write", name);
        return file.close() || fail("cannot write", name);
    }

    bool readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) override {
        const File* from = image(name, false);
        File readOnly;
        if (!from && lastError() == kSystem.accessDenied) {
            // A file the owner made read-only can still be read.
            readOnly = open(*dir_, name, Open::Read);
            if (readOnly) from = &readOnly;
        }
        if (!from) {
            if (lastError() != kSystem.notFound) return fail("cannot read", name);
            std::fill(out, out + count, uint8_t{0});  // never written: zeros
            return true;
        }
        size_t got = 0;
        if (!directory_system::readAt(*from, offset, out, count, got)) return fail("cannot read", name);
        std::fill(out + got, out + count, uint8_t{0});  // past the end: zeros
        return true;
    }

    bool writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) override {
        const File* file = image(name, true);
        if (!file || !directory_system::writeAt(*file, offset, data, count)) return fail("cannot write", name);
        unflushed_.insert(name);
        return true;
    }

    bool flushImages() override {
        for (auto it = unflushed_.begin(); it != unflushed_.end(); it = unflushed_.erase(it)) {
            auto image = images_.find(*it);
            if (image != images_.end() && !flush(image->second)) return fail("cannot flush", *it);
        }
        return true;
    }

    const emulator::StorageError& error() const override { return error_; }
    uint64_t failures() const override { return failures_; }
    uint32_t invalidStateError() const override { return kSystem.invalidData; }

    // Every regular file of the directory, judged as the directory was.
    bool judgeFiles(std::vector<std::string>& warnings, emulator::StorageError& error) {
        std::vector<Entry> entries;
        if (!list(*dir_, entries)) {
            error = failure("cannot list", dir_->path);
            return false;
        }
        for (const Entry& entry : entries) {
            if (entry.regular && !judge(*dir_, entry.name, false, warnings, error)) return false;
        }
        return true;
    }

private:
    bool fail(const char* action, const std::string& name) {
        error_ = failure(action, join(dir_->path, name));
        ++failures_;
        return false;
    }

    void discard(File& file, const std::string& name) {
        if (!file) return;
        file.reset();
        remove(*dir_, name);
    }

    // The state file is `file` now: its identity is the one the process knows.
    void replaced(File file) {
        Identity identity{};
        bool named = false;
        if (kSystem.holdsStateFile ? identityOf(file, identity, named) : identityOf(*dir_, kStateFile, identity)) {
            steps_->know(identity);
        }
        // Held, it keeps the identity unique from here on.
        if (kSystem.holdsStateFile) held_ = std::move(file);
    }

    // A new file of our own: never an existing name, never through a link.
    File createTemporary(std::string& name) {
        for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
            name = std::string(kTemporaryPrefix) + uniqueSuffix();
            File file = open(*dir_, name, Open::New);
            if (file || lastError() != kSystem.exists) return file;
        }
        return File();
    }

    // An image file opened for reading and writing, once, and kept while
    // the handle lives; null with the last error set when it cannot be
    // opened (kNotFound for one never written when `create` is false).
    const File* image(const std::string& name, bool create) {
        auto it = images_.find(name);
        if (it != images_.end() && it->second) return &it->second;
        File file = open(*dir_, name, create ? Open::WriteCreate : Open::Write);
        if (!file) return nullptr;
        File& kept = images_[name];
        kept = std::move(file);
        return &kept;
    }

    std::shared_ptr<const Directory> dir_;
    std::shared_ptr<SharedDirectory> steps_;  // device.lock's lock and memory, shared by the process's handles
    File held_;                               // the state file last loaded or saved, where it may be held
    std::map<std::string, File> images_;      // kept while the handle lives
    std::set<std::string> unflushed_;         // images written since the last flush
    emulator::StorageError error_;
    uint64_t failures_ = 0;
};

}  // namespace

uint64_t (*setVirtualDeviceClock(uint64_t (*clock)()))() {
    return std::exchange(g_clock, clock ? clock : coarseMilliseconds);
}

std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim) {
    // A new device: its parents as the system makes them, the device's own directory private.
    if (missing(directory) && !makePrivateDirectory(directory)) {
        error = failure("cannot create", directory);
        return nullptr;
    }
    auto dir = std::make_shared<Directory>();
    if (!openDirectory(directory, *dir)) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    // Nothing is written into a directory that is not the caller's, nor into
    // one that holds other files and no device: a new device is made only in
    // an empty directory.
    std::vector<std::string> directoryWarnings;
    if (!judge(*dir, "", true, directoryWarnings, error)) return nullptr;
    std::vector<Entry> entries;
    list(*dir, entries);
    bool hasState = false, hasOthers = false;
    for (const Entry& entry : entries) {
        // The lock file and the temporaries of a save are what another
        // handle making the device at this moment leaves.
        if (entry.name == kStateFile) {
            hasState = true;
        } else if (entry.name != kLockFile && !temporary(entry.name)) {
            hasOthers = true;
        }
    }
    if (!hasState && hasOthers) {
        error = {kSystem.notEmpty, directory + " holds other files and no " + std::string(kStateFile) +
                                       ": refused (a new device is made only in an empty directory)"};
        return nullptr;
    }
    warnings.insert(warnings.end(), directoryWarnings.begin(), directoryWarnings.end());
    // One lock of device.lock for every handle of the directory in the
    // process, found by the directory itself (not its name): each step takes
    // it, and an operation's claim holds it across its steps.
    uint64_t volume = 0, index = 0;
    if (!directoryIdentity(*dir, volume, index)) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    const std::string key = "virtual-" + std::to_string(volume) + "-" + std::to_string(index);
    std::shared_ptr<DirectoryLock> found = directoryLock(key, [&]() -> std::shared_ptr<DirectoryLock> {
        File own = open(*dir, kLockFile, Open::WriteCreate);
        if (!own) return nullptr;
        std::unique_ptr<SharedLockFile> mapped =
            mapLockFile(std::move(own), [](SharedState& state, bool fresh, const char* legacyLine) {
                // A file of an older version: its line holds the generation.
                if (fresh) state.generation = parseGeneration(legacyLine, 32);
            });
        if (!mapped) return nullptr;
        return std::make_shared<SharedDirectory>(key, std::move(mapped), dir);
    });
    if (!found) {
        error = failure("cannot open", join(directory, kLockFile));
        return nullptr;
    }
    auto steps = std::static_pointer_cast<SharedDirectory>(found);
    if (claim) *claim = steps;
    auto storage = std::make_unique<DirectoryStorage>(dir, steps);
    // Looking at a file may open it, and on some systems a file that is open
    // cannot be replaced: under the lock, so that no save of another handle
    // runs meanwhile.
    if (!storage->lock()) {
        error = storage->error();
        return nullptr;
    }
    const bool fine = storage->judgeFiles(warnings, error);
    storage->unlock();
    if (!fine) return nullptr;
    return storage;
}

}  // namespace udisk::platform
