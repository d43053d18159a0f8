// SPDX-License-Identifier: Apache-2.0
// The virtual device's directory, the same on every system over the
// primitives of directory_system.h.
//
// device.lock is mapped into every process that opens the device: its lock
// makes each request one step for every handle and process, and the state
// beside it (the generation of the last save, the journal's position) tells
// a step without a system call whether another handle saved since. Edits of
// device.json by hand are noticed by its identity, looked at outside the
// lock at most every kIdentityLookMs.
//
// A durable change is one record appended to device.journal and flushed
// (the journal is made whole when it is created, so a record only overwrites
// what the file holds); device.json is then replaced as always, without a
// flush. When the journal is full, or when it is made, the state is written
// as before (a private temporary flushed and put in the place of device.json,
// the directory flushed) and the journal begins again. The first opener
// after every handle was closed, or after a crash, reads the journal back:
// a device.json that a crash of the system left older than the journal's
// last record is replaced by it.
//
// Every file is opened relative to the directory, never through a link, and
// only when it is a regular file; the directory and its files must be the
// caller's (or the system's) and writable by no one else, as ssh wants.
#include "platform/virtual/directory_storage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
constexpr char kJournalFile[] = "device.journal";
// Temporary files of a save: "device.json.tmp.<unique>" (and the fixed
// "device.json.tmp" of earlier versions); any of them seen on open is stale.
constexpr std::string_view kTemporaryPrefix = "device.json.tmp";
// Tries at a name of a new temporary file.
constexpr int kTemporaryAttempts = 16;
// What the first read of the state file asks for (a state is a few KiB);
// a larger one is read on in reads twice as large.
constexpr size_t kFirstStateRead = 4096;
// How often the state file's identity is looked at for edits by hand.
constexpr uint64_t kIdentityLookMs = 100;
// The journal's size: it is made whole, of zeros, when it is created.
constexpr uint64_t kJournalBytes = 128 * 1024;

uint64_t (*g_clock)() = coarseMilliseconds;
std::atomic<uint64_t> g_flushes{0};
std::atomic<uint32_t> g_waitMs{kDeviceWaitMs};

// Numbers that no other process, and no other call, draws alike.
struct Unique {
    uint64_t process;
    uint64_t seed;
    uint64_t count;
};
Unique unique() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = randomSeed();
    return {processId(), seed, counter.fetch_add(1)};
}

// A suffix that no other process, and no other call, uses: ".<process>.<random>.<n>".
std::string uniqueSuffix() {
    const Unique u = unique();
    char text[64];
    std::snprintf(text, sizeof text, ".%" PRIu64 ".%" PRIx64 ".%" PRIu64, u.process, u.seed, u.count);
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

// FNV-1a: what tells one state text from another, and a torn record from a whole one.
uint64_t hashOf(const void* data, size_t size, uint64_t hash = 0xcbf29ce484222325ull) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    return hash;
}
uint64_t hashOf(std::string_view text) { return hashOf(text.data(), text.size()); }

// What a crash of the system can leave of a file that was being replaced.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// A wait as a person reads it: "120 s", "250 ms".
std::string waitText(uint32_t milliseconds) {
    return milliseconds >= 1000 && milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                                            : std::to_string(milliseconds) + " ms";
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

// One record of the journal: a state text as a save wrote it, with the
// hash of the text it replaced.
struct RecordHeader {
    static constexpr uint32_t kMagic = 0x524A4455;  // "UDJR"
    uint32_t magic = kMagic;
    uint32_t length = 0;      // of the text
    uint64_t epoch = 0;       // the run of records it belongs to
    uint64_t generation = 0;  // of the state
    uint64_t previous = 0;    // hash of the text it replaced
    uint64_t self = 0;        // hash of its own text
    uint64_t check = 0;       // hash of the fields above
    uint64_t sealed() const { return hashOf(this, offsetof(RecordHeader, check)); }
};
static_assert(sizeof(RecordHeader) == 48);
constexpr uint64_t recordBytes(uint64_t length) { return sizeof(RecordHeader) + (length + 7) / 8 * 8; }

// What the journal holds: its run of records from the start of the file
// (one epoch, generations rising, each header whole), the last one's text
// read back whole.
struct JournalRun {
    uint64_t epoch = 0;
    uint64_t end = 0;  // where the next record goes
    std::vector<RecordHeader> records;
    std::string lastText;
    // Whether `hash` is a text the run saw replaced.
    bool replaced(uint64_t hash) const {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i].previous == hash || (i + 1 < records.size() && records[i].self == hash)) return true;
        }
        return false;
    }
};

bool readRun(const File& journal, JournalRun& run) {
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at + sizeof(RecordHeader) <= kJournalBytes;) {
        RecordHeader header;
        size_t got = 0;
        if (!readAt(journal, at, reinterpret_cast<uint8_t*>(&header), sizeof header, got)) return false;
        if (got < sizeof header || header.magic != RecordHeader::kMagic || header.check != header.sealed() ||
            recordBytes(header.length) > kJournalBytes - at) {
            break;
        }
        if (!run.records.empty() && (header.epoch != run.epoch || header.generation <= run.records.back().generation)) {
            break;
        }
        run.epoch = header.epoch;
        run.records.push_back(header);
        offsets.push_back(at);
        at += recordBytes(header.length);
    }
    // The last record may be torn (the system stopped while it was written):
    // then the one before is the last.
    while (!run.records.empty()) {
        const RecordHeader& last = run.records.back();
        run.lastText.assign(last.length, '\0');
        size_t got = 0;
        if (!readAt(journal, offsets.back() + sizeof(RecordHeader), reinterpret_cast<uint8_t*>(run.lastText.data()),
                    last.length, got)) {
            return false;
        }
        if (got == last.length && hashOf(run.lastText) == last.self) {
            run.end = offsets.back() + recordBytes(last.length);
            return true;
        }
        run.records.pop_back();
        offsets.pop_back();
    }
    run.lastText.clear();
    run.end = 0;
    return true;
}

// What the process's handles of one directory share: device.lock's lock and
// memory, the state file's identity as the process last knew it (with the
// edits by hand noticed since), and the image files of closed handles that
// wait for the last close to be flushed.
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

    void opened() {
        std::lock_guard<std::mutex> guard(mutex_);
        ++handles_;
    }
    // A handle closes: true when it is the last, with the image files closed
    // handles left to be flushed (and whether any of them made files); else
    // it leaves its own among them.
    bool closing(std::map<std::string, File>& unflushed, bool& created) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (--handles_ > 0) {
            for (auto& [name, file] : unflushed) pending_.emplace(name + "#" + std::to_string(++seq_), std::move(file));
            unflushed.clear();
            pendingCreated_ = pendingCreated_ || created;
            created = false;
            return false;
        }
        hand(unflushed, created);
        return true;
    }
    // The image files closed handles left, for a flush request.
    void takePending(std::map<std::string, File>& unflushed, bool& created) {
        std::lock_guard<std::mutex> guard(mutex_);
        hand(unflushed, created);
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
    int handles_ = 0;
    uint64_t seq_ = 0;
    std::map<std::string, File> pending_;  // by name and a number
    bool pendingCreated_ = false;

    void hand(std::map<std::string, File>& unflushed, bool& created) {
        for (auto& [name, file] : pending_) unflushed.emplace(name, std::move(file));
        pending_.clear();
        created = created || pendingCreated_;
        pendingCreated_ = false;
    }
};

class DirectoryStorage final : public emulator::Storage {
public:
    DirectoryStorage(std::shared_ptr<const Directory> dir, std::shared_ptr<SharedDirectory> steps)
        : dir_(std::move(dir)),
          steps_(std::move(steps)),
          waitMs_(g_waitMs.load(std::memory_order_relaxed)),
          openDeadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_)) {
        steps_->opened();
    }
    ~DirectoryStorage() override {
        // A handle that was never closed (its device did not open): what the
        // process's closed handles left waits no longer than the last of them.
        if (!closed_) closeImages(true);
    }

    // Another program's operation is waited for as long as a claim waits,
    // and no longer: a step then fails (error().held), and so does an open,
    // whose waits until the device has opened share one deadline.
    bool lock() override {
        uint32_t wait = waitMs_;
        if (opening_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(openDeadline_ - std::chrono::steady_clock::now());
            wait = static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
        }
        if (steps_->acquire(wait)) return true;
        const uint32_t code = lastError();
        if (code != services().timedOutError()) return fail("cannot lock", kLockFile);
        error_ = {code,
                  "cannot lock " + join(dir_->path, kLockFile) + ": another program held the device for " +
                      waitText(waitMs_) +
                      " without letting it go (an operation in progress, or a program stopped in one)",
                  true};
        ++failures_;
        return false;
    }

    void opened() override { opening_ = false; }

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
        // Read straight into the text: readAt stops short only at the end of the file.
        text.clear();
        size_t length = 0;
        do {
            text.resize(std::max(kFirstStateRead, text.size() * 2));
            size_t got = 0;
            if (!directory_system::readAt(file, length, reinterpret_cast<uint8_t*>(text.data()) + length,
                                          text.size() - length, got)) {
                fail("cannot read", kStateFile);
                return Read::Failed;
            }
            length += got;
        } while (length == text.size());
        text.resize(length);
        Identity identity{};
        bool named = false;
        if (identityOf(file, identity, named)) steps_->know(identity);
        if (!settle(file, text)) return Read::Failed;
        if (file && kSystem.holdsStateFile) held_ = std::move(file);
        return Read::Loaded;
    }

    // Durable: one record in the journal, flushed, and the state file
    // replaced without a flush; when the journal is full or missing, the
    // state file flushed (and the directory after it) instead, and the
    // journal begins again. Not durable: the state file replaced alone.
    bool saveState(std::string_view text, uint64_t generation, bool durable) override {
        SharedState& shared = steps_->shared();
        const uint64_t hash = hashOf(text);
        if (durable && !journal_ && !openJournal(false)) return false;
        const uint64_t start = shared.journalEnd;
        const bool journaled = durable && journal_ && start + recordBytes(text.size()) <= kJournalBytes;
        const bool rewrite = durable && !journaled;
        if (rewrite && !journal_ && !openJournal(true)) return false;
        std::string name;
        File file = createTemporary(name);
        bool ok = file &&
                  directory_system::writeAt(file, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
                  (!rewrite || counted(flush(file)));
        if (ok && journaled && !appendRecord(text, hash, generation, shared)) {
            discard(file, name);
            return false;
        }
        // A file that is open cannot be put in another's place on every system.
        if (ok && !kSystem.holdsStateFile) ok = file.close();
        if (ok) ok = replace(*dir_, name, kStateFile, rewrite) && (!rewrite || counted(true));
        if (!ok) {
            const uint32_t code = lastError();
            if (journaled) unrecord(start, shared);
            discard(file, name);
            setLastError(code);
            return fail("cannot write", kStateFile);
        }
        replaced(std::move(file));
        if (rewrite) {
            shared.journalEpoch = newEpoch();
            shared.journalEnd = 0;
        }
        shared.generation = generation;
        shared.savedHash = hash;
        writeGenerationLine(steps_->legacyLine(), generation);
        return true;
    }

    std::string stateName() const override { return join(dir_->path, kStateFile); }

    // Under the lock, so that lines keep the device's order and a rotation
    // loses none (the caller made the line outside it).
    bool appendLine(const std::string& name, std::string_view line, uint64_t limit) override {
        if (!lock()) return false;
        const bool appended = appendUnderLock(name, line, limit);
        unlock();
        return appended;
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

    // A flush request: this handle's image files and those closed handles left.
    bool flushImages() override {
        std::map<std::string, File> files;
        steps_->takePending(files, created_);
        return flushAll(files);
    }

    // The handle closes: its image files wait for the process's last handle
    // of the device, which flushes them all (`flush`: the device flushes).
    bool closeImages(bool flush) override {
        closed_ = true;
        std::map<std::string, File> files;
        for (const std::string& name : unflushed_) files.emplace(name, std::move(images_[name]));
        unflushed_.clear();
        if (!steps_->closing(files, created_)) return true;
        return !flush || flushAll(files);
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

    static bool counted(bool flushed) {
        g_flushes.fetch_add(1, std::memory_order_relaxed);
        return flushed;
    }

    static uint64_t newEpoch() {
        const Unique u = unique();
        return hashOf(&u, sizeof u);
    }

    // The journal, opened; with `create`, made when it is missing: whole (of
    // zeros) and flushed, so that records only overwrite what it holds. Its
    // name reaches the disk with the save that follows.
    bool openJournal(bool create) {
        journal_ = open(*dir_, kJournalFile, Open::Write);
        if (journal_) return true;
        if (lastError() != kSystem.notFound) return fail("cannot open", kJournalFile);
        if (!create) return true;
        journal_ = open(*dir_, kJournalFile, Open::WriteCreate);
        if (!journal_) return fail("cannot open", kJournalFile);
        const std::vector<uint8_t> zeros(kJournalBytes, 0);
        if (!directory_system::writeAt(journal_, 0, zeros.data(), zeros.size()) || !counted(flush(journal_))) {
            journal_.reset();
            remove(*dir_, kJournalFile);
            return fail("cannot write", kJournalFile);
        }
        return true;
    }

    bool appendRecord(std::string_view text, uint64_t hash, uint64_t generation, SharedState& shared) {
        RecordHeader header;
        header.length = static_cast<uint32_t>(text.size());
        header.epoch = shared.journalEpoch;
        header.generation = generation;
        header.previous = shared.savedHash;
        header.self = hash;
        header.check = header.sealed();
        std::string bytes(recordBytes(header.length), '\0');
        std::memcpy(bytes.data(), &header, sizeof header);
        std::memcpy(bytes.data() + sizeof header, text.data(), text.size());
        if (!directory_system::writeAt(journal_, shared.journalEnd, reinterpret_cast<const uint8_t*>(bytes.data()),
                                       bytes.size()) ||
            !counted(flushData(journal_))) {
            return fail("cannot write", kJournalFile);
        }
        shared.journalEnd += bytes.size();
        return true;
    }

    // A change that was recorded but not saved: its record is undone, so
    // that no reading back of the journal brings it back.
    void unrecord(uint64_t start, SharedState& shared) {
        const RecordHeader blankHeader{};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&blankHeader);
        if (directory_system::writeAt(journal_, start, bytes, sizeof blankHeader)) counted(flushData(journal_));
        shared.journalEnd = start;
    }

    bool appendUnderLock(const std::string& name, std::string_view line, uint64_t limit) {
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

    // A state just read, under the lock. The first opener after every handle
    // was closed (or after a crash) reads the journal back: a state file that
    // a crash of the system left older than the journal's last record (or
    // blank) is replaced by that record. Any other state file is the state,
    // whoever wrote it (a save, an edit by hand, an older version): the
    // records that follow it name it as the text they replaced, so that a
    // crash that loses an edit still leaves the records after it.
    bool settle(File& file, std::string& text) {
        SharedState& shared = steps_->shared();
        uint64_t hash = hashOf(text);
        if (shared.recover != 0) {
            JournalRun run;
            if (!openJournal(false)) return false;
            if (journal_ && !readRun(journal_, run)) return fail("cannot read", kJournalFile);
            shared.recover = 0;
            shared.journalEpoch = run.records.empty() ? newEpoch() : run.epoch;
            shared.journalEnd = run.end;
            if (!run.records.empty()) {
                const RecordHeader& last = run.records.back();
                shared.generation = std::max(shared.generation, last.generation);
                if (hash != last.self && (blank(text) || run.replaced(hash))) {
                    // The journal's last record is the state: back into the state file, on
                    // disk (the old one closed first: an open file cannot be replaced everywhere).
                    file.reset();
                    text = run.lastText;
                    if (!putBack(text)) return false;
                    hash = last.self;
                }
            }
        }
        shared.savedHash = hash;
        return true;
    }

    // Writes `text` as the state file, flushed with the directory.
    bool putBack(std::string_view text) {
        std::string name;
        File file = createTemporary(name);
        bool ok = file &&
                  directory_system::writeAt(file, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size()) &&
                  counted(flush(file));
        if (ok && !kSystem.holdsStateFile) ok = file.close();
        if (!ok || !replace(*dir_, name, kStateFile, true) || !counted(true)) {
            const uint32_t code = lastError();
            discard(file, name);
            setLastError(code);
            return fail("cannot write", kStateFile);
        }
        replaced(std::move(file));
        return true;
    }

    // Flushes `files` (image files of closed handles, by name and a number)
    // and this handle's unflushed ones; then the directory when image files
    // were made since it was flushed. The first failure is the error.
    bool flushAll(std::map<std::string, File>& files) {
        bool ok = true;
        const auto flushed = [&](const std::string& name, const File& file) {
            if (file && !counted(flush(file)) && ok) ok = fail("cannot flush", name);
        };
        for (const auto& [key, file] : files) flushed(key.substr(0, key.find('#')), file);
        for (const std::string& name : unflushed_) flushed(name, images_[name]);
        unflushed_.clear();
        if (ok && created_) {
            if (!counted(flushDirectory(*dir_))) {
                error_ = failure("cannot flush", dir_->path);
                ++failures_;
                return false;
            }
            created_ = false;
        }
        return ok;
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
        File& kept = images_[name];  // an entry left closed by a failed open is opened again
        if (kept) return &kept;
        kept = open(*dir_, name, Open::Write);
        if (!kept && create && lastError() == kSystem.notFound) {
            kept = open(*dir_, name, Open::WriteCreate);
            created_ = created_ || static_cast<bool>(kept);
        }
        return kept ? &kept : nullptr;
    }

    std::shared_ptr<const Directory> dir_;
    std::shared_ptr<SharedDirectory> steps_;  // device.lock's lock and memory, shared by the process's handles
    File held_;                               // the state file last loaded or saved, where it may be held
    File journal_;                            // device.journal, once opened
    std::map<std::string, File> images_;      // kept while the handle lives
    std::set<std::string> unflushed_;         // images written since the last flush
    bool created_ = false;                    // an image file was made since the directory was flushed
    bool closed_ = false;
    bool opening_ = true;  // until the device has opened: lock() waits until openDeadline_
    uint32_t waitMs_;      // how long lock() waits for another program's operation
    std::chrono::steady_clock::time_point openDeadline_;
    emulator::StorageError error_;
    uint64_t failures_ = 0;
};

}  // namespace

uint64_t virtualDeviceFlushes() { return g_flushes.load(std::memory_order_relaxed); }

uint64_t (*setVirtualDeviceClock(uint64_t (*clock)()))() {
    return std::exchange(g_clock, clock ? clock : coarseMilliseconds);
}

uint32_t setVirtualDeviceWait(uint32_t milliseconds) { return g_waitMs.exchange(milliseconds); }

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
        // The lock file, the journal and the temporaries of a save are what
        // another handle making the device at this moment leaves.
        if (entry.name == kStateFile) {
            hasState = true;
        } else if (entry.name != kLockFile && entry.name != kJournalFile && !temporary(entry.name)) {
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
                state.recover = 1;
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
