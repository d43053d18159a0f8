// The virtual device's directory, the same on every system over the
// primitives of directory_system.h. device.lock's lock makes each request
// one step for every handle and process; the lock file also holds the
// generation of the last save, so a step tells from the state file's
// identity, and the generation when that changed, whether the state did. The
// state is replaced through a private temporary file that is flushed and put
// in the place of device.json in one step. Every file is opened relative to
// the directory, never through a link, and only when it is a regular file;
// the directory and its files must be the caller's (or the system's) and
// writable by no one else, as ssh wants of its files.
#include "platform/virtual/directory_storage.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <map>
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

// A suffix that no other process, and no other call, uses: ".<process>.<random>.<n>".
std::string uniqueSuffix() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = randomSeed();
    char text[64];
    std::snprintf(text, sizeof text, ".%" PRIu64 ".%" PRIx64 ".%" PRIu64, processId(), seed, counter.fetch_add(1));
    return text;
}

bool temporary(std::string_view name) { return name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix; }

// The lock file's only line: the generation of the last save, 20 digits.
std::string generationLine(uint64_t generation) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%020" PRIu64 "\n", generation);
    return std::string(text, static_cast<size_t>(length));
}

// The generation at the start of `text` (0 when there is none).
uint64_t parseGeneration(const char* text) {
    uint64_t value = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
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

class DirectoryStorage final : public emulator::Storage {
public:
    DirectoryStorage(Directory dir, File lockFile, std::shared_ptr<DirectoryLock> steps)
        : dir_(std::move(dir)), lockFile_(std::move(lockFile)), steps_(std::move(steps)) {}

    bool lock() override { return steps_->lock() || fail("cannot lock", kLockFile); }

    void unlock() override { steps_->unlock(); }

    void removeStaleTemporaries() override {
        std::vector<Entry> entries;
        list(dir_, entries);
        for (const Entry& entry : entries) {
            if (temporary(entry.name) && !entry.directory) remove(dir_, entry.name);
        }
    }

    // The state file's identity from the file the last load or save left
    // open when the system lets it be held (no path lookup), else from the
    // path. Every save replaces the file, so the generation is read again
    // only when the identity changed; an identity that is not unique (no
    // file held) has it read at every step.
    emulator::StateVersion stateVersion() override {
        emulator::StateVersion version;
        Identity identity{};
        bool named = false;
        const bool held = held_ && identityOf(held_, identity, named) && named;
        if (!held) {
            held_.reset();
            if (!identityOf(dir_, kStateFile, identity)) {
                const uint32_t code = lastError();
                if (code != kSystem.notFound) version.file = {~0ull, code};
                version.generation = readGeneration();
                known_ = false;
                return version;
            }
        }
        version.file = identity;
        if (!known_ || version.file != last_.file) {
            version.generation = readGeneration();
            last_ = version;
            known_ = held;
        }
        return last_;
    }

    Read loadState(std::string& text) override {
        File file = open(dir_, kStateFile, Open::Read);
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
        if (kSystem.holdsStateFile) held_ = std::move(file);
        return Read::Loaded;
    }

    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        // The generation goes first: if the save stops after it, readers
        // load the old state once more, which is harmless.
        const std::string line = generationLine(generation);
        if (!directory_system::writeAt(lockFile_, 0, reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
            return fail("cannot write", kLockFile);
        }
        std::string name;
        File file = createTemporary(name);
        if (!file) return fail("cannot write", kStateFile);
        bool ok = directory_system::writeAt(file, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
                  (!durable || flush(file));
        // A file that is open cannot be put in another's place on every system.
        if (!kSystem.holdsStateFile) ok = file.close() && ok;
        if (ok) ok = replace(dir_, name, kStateFile, durable);
        if (!ok) {
            const uint32_t code = lastError();
            file.reset();
            remove(dir_, name);
            setLastError(code);
            return fail("cannot write", kStateFile);
        }
        // The temporary is the state file now: it tells the identity from here on.
        if (kSystem.holdsStateFile) held_ = std::move(file);
        return true;
    }

    std::string stateName() const override { return join(dir_.path, kStateFile); }

    bool appendLine(const std::string& name, std::string_view line, uint64_t limit) override {
        std::string text(line);
        text += '\n';
        File file = open(dir_, name, Open::Append);
        if (!file) return fail("cannot write", name);
        uint64_t bytes = 0;
        if (limit > 0 && size(file, bytes) && bytes > 0 && bytes + text.size() > limit) {
            file.reset();
            if (!replace(dir_, name, name + ".1", false)) return fail("cannot rotate", name);
            file = open(dir_, name, Open::Append);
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
            readOnly = open(dir_, name, Open::Read);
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
        if (!list(dir_, entries)) {
            error = failure("cannot list", dir_.path);
            return false;
        }
        for (const Entry& entry : entries) {
            if (entry.regular && !judge(dir_, entry.name, false, warnings, error)) return false;
        }
        return true;
    }

private:
    bool fail(const char* action, const std::string& name) {
        error_ = failure(action, join(dir_.path, name));
        ++failures_;
        return false;
    }

    uint64_t readGeneration() {
        // One read: the generation is the file's only line.
        char text[32] = {};
        size_t got = 0;
        if (!directory_system::readAt(lockFile_, 0, reinterpret_cast<uint8_t*>(text), sizeof text - 1, got)) return 0;
        return parseGeneration(text);
    }

    // A new file of our own: never an existing name, never through a link.
    File createTemporary(std::string& name) {
        for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
            name = std::string(kTemporaryPrefix) + uniqueSuffix();
            File file = open(dir_, name, Open::New);
            if (file || lastError() != kSystem.exists) return file;
        }
        return File();
    }

    // An image file opened for reading and writing, once, and kept while
    // the handle lives; null with the last error set when it cannot be
    // opened (kSystem.notFound for one never written when `create` is false).
    const File* image(const std::string& name, bool create) {
        auto it = images_.find(name);
        if (it != images_.end()) return &it->second;
        File file = open(dir_, name, create ? Open::WriteCreate : Open::Write);
        if (!file) return nullptr;
        return &images_.emplace(name, std::move(file)).first->second;
    }

    Directory dir_;
    File lockFile_;                         // device.lock, for the generation
    std::shared_ptr<DirectoryLock> steps_;  // device.lock's lock, shared by the process's handles
    File held_;                             // the state file last loaded or saved, where it may be held
    emulator::StateVersion last_;           // the version last seen, with its generation
    bool known_ = false;
    std::map<std::string, File> images_;  // kept while the handle lives
    std::set<std::string> unflushed_;     // images written since the last flush
    emulator::StorageError error_;
    uint64_t failures_ = 0;
};

}  // namespace

std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error,
                                                        std::shared_ptr<DeviceLock>* claim) {
    // A new device: its parents as the system makes them, the device's own directory private.
    if (missing(directory) && !makePrivateDirectory(directory)) {
        error = failure("cannot create", directory);
        return nullptr;
    }
    Directory dir;
    if (!openDirectory(directory, dir)) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    // Nothing is written into a directory that is not the caller's, nor into
    // one that holds other files and no device: a new device is made only in
    // an empty directory.
    std::vector<std::string> directoryWarnings;
    if (!judge(dir, "", true, directoryWarnings, error)) return nullptr;
    std::vector<Entry> entries;
    list(dir, entries);
    bool hasState = false, hasOthers = false;
    for (const Entry& entry : entries) {
        // The lock file and the temporaries of a save are what another handle
        // making the device at this moment leaves.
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
    File lockFile = open(dir, kLockFile, Open::WriteCreate);
    if (!lockFile) {
        error = failure("cannot open", join(directory, kLockFile));
        return nullptr;
    }
    // One lock of device.lock for every handle of the directory in the
    // process, found by the directory itself (not its name): each step takes
    // it, and an operation's claim holds it across its steps.
    uint64_t volume = 0, index = 0;
    if (!directoryIdentity(dir, volume, index)) {
        error = failure("cannot open", directory);
        return nullptr;
    }
    const std::string key = "virtual-" + std::to_string(volume) + "-" + std::to_string(index);
    std::shared_ptr<DirectoryLock> steps = directoryLock(key, [&]() -> std::shared_ptr<DirectoryLock> {
        File own = open(dir, kLockFile, Open::WriteCreate);
        return own ? lockOf(std::move(own), key) : nullptr;
    });
    if (!steps) {
        error = failure("cannot open", join(directory, kLockFile));
        return nullptr;
    }
    if (claim) *claim = steps;
    auto storage = std::make_unique<DirectoryStorage>(std::move(dir), std::move(lockFile), steps);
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
