// SPDX-License-Identifier: Apache-2.0
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace udisk::platform {
namespace {
constexpr char kVirtualPrefix[] = "virtual:";
std::atomic<Services*> g_replacement{nullptr};
// Held only while there are notes (takeNotes() frees them): a thread-local
// object with a destructor is not destroyed safely at the end of every
// thread with every runtime (mingw's), a pointer needs no destruction.
thread_local std::vector<std::string>* t_notes = nullptr;

bool unsupported() {
    services().setLastError(services().notSupportedError());
    return false;
}
}  // namespace

Services& services() {
    Services* replacement = g_replacement.load();
    return replacement ? *replacement : systemServices();
}

Services* setServices(Services* replacement) { return g_replacement.exchange(replacement); }

const char* virtualDirectory(const char* path) {
    constexpr size_t length = sizeof kVirtualPrefix - 1;
    return std::strncmp(path, kVirtualPrefix, length) == 0 ? path + length : nullptr;
}

void note(std::string line) {
    if (!t_notes) t_notes = new std::vector<std::string>;
    t_notes->push_back(std::move(line));
}

std::vector<std::string> takeNotes() {
    std::vector<std::string> notes;
    if (t_notes) {
        notes = std::move(*t_notes);
        delete std::exchange(t_notes, nullptr);
    }
    return notes;
}

namespace {
thread_local OpenProblem t_openProblem = OpenProblem::None;
}  // namespace

void noteOpenProblem(OpenProblem problem) { t_openProblem = problem; }

OpenProblem takeOpenProblem() { return std::exchange(t_openProblem, OpenProblem::None); }

bool Link::volume(VolumeRequest) { return unsupported(); }
bool Link::write(const uint8_t*, uint32_t) { return unsupported(); }
bool Link::geometry(DiskGeometry&) { return unsupported(); }
bool Link::diskLength(uint64_t&) { return unsupported(); }
bool Link::setLayout(const PartitionLayout&) { return unsupported(); }

std::unique_lock<std::mutex> formatSerial() {
    static std::mutex* serial = new std::mutex;  // outlives every static destructor
    return std::unique_lock<std::mutex>(*serial);
}

}  // namespace udisk::platform
