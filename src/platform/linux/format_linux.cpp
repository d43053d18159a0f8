// SPDX-License-Identifier: Apache-2.0
// The Linux format service: mkfs on the first partition of a disk's block
// node, or on the partition of a virtual device's volume image.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "emulator/volume.h"
#include "platform/linux/block.h"
#include "platform/linux/format_linux.h"
#include "platform/linux/mkfs.h"
#include "platform/mbr_table.h"
#include "platform/virtual/virtual_link.h"

namespace udisk::platform::linux_format {
namespace {

constexpr char kVirtualPrefix[] = "virtual:";
constexpr char kPartitionFile[] = "volume.format.tmp";
constexpr size_t kJoinChunk = 1 << 20;

bool report(const FormatReport& callback, bool success) {
    const uint8_t done = success ? 1 : 0;
    callback(kFormatDone, 0, &done);
    return true;
}

void complain(const FormatJob& job, const std::string& text) {
    if (job.complaints) {
        job.complaints(text);
    } else {
        services().writeErr(text);
    }
}

bool make(const FormatJob& job, const linux_mkfs::Job& mkfs) {
    std::string diagnostics;
    if (linux_mkfs::run(linux_mkfs::command(mkfs), diagnostics, job.ownProcessGroup)) return true;
    complain(job, diagnostics.empty() || diagnostics.back() == '\n' ? diagnostics : diagnostics + "\n");
    return false;
}

// Copies what the file system maker wrote (the file's data, not its holes)
// into the volume image at the partition's place.
bool join(int fd, emulator::Device& device, uint64_t offset) {
    std::vector<uint8_t> buffer(kJoinChunk);
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t position = 0;
    while (position < size) {
        off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;            // only a hole is left
            data = static_cast<off_t>(position);  // no hole information: copy everything
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        for (uint64_t at = static_cast<uint64_t>(data); at < static_cast<uint64_t>(hole);) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kJoinChunk, static_cast<uint64_t>(hole) - at));
            const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
            if (n <= 0) return false;
            if (!emulator::volume::write(device, offset + at, buffer.data(), static_cast<size_t>(n))) return false;
            at += static_cast<uint64_t>(n);
        }
        position = static_cast<uint64_t>(hole);
    }
    return true;
}

// The virtual device's volume: the partition of its boot record, made in a
// file of the partition's size and joined into the image, all in one step
// of the device (other handles wait while it formats), then flushed.
bool formatVirtual(const std::string& directory, const FormatJob& job, const FormatReport& callback) {
    std::unique_ptr<Link> link = openVirtual(directory);
    auto* virtualLink = dynamic_cast<VirtualLink*>(link.get());
    if (!virtualLink) return report(callback, false);
    if (job.ready) job.ready();
    bool made = false;
    const emulator::Outcome outcome =
        emulator::volume::request(virtualLink->device(), emulator::HostRequest::Format, [&](emulator::Device& device) {
            uint8_t record[mbr::kRecordSize];
            if (!emulator::volume::read(device, 0, record, sizeof record)) return emulator::kGood;
            const mbr::Entry partition = mbr::decode(record)[0];
            if (partition.type == 0 || partition.sectors == 0) return emulator::kGood;
            const emulator::volume::Geometry geometry = emulator::volume::geometry(device);

            const std::string file = directory + "/" + kPartitionFile;
            ::unlink(file.c_str());  // a stale one from a run that was cut short
            const int created = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (created < 0) return emulator::kGood;
            const bool sized = ::ftruncate(created, static_cast<off_t>(uint64_t{partition.sectors} * 512)) == 0;
            ::close(created);

            linux_mkfs::Job mkfs;
            mkfs.fileSystem = job.fileSystem;
            mkfs.label = job.label;
            mkfs.target = file;
            mkfs.regularFile = true;
            mkfs.sectors = partition.sectors;
            mkfs.startSector = partition.start;
            mkfs.heads = geometry.heads;
            mkfs.sectorsPerTrack = geometry.sectorsPerTrack;
            made = sized && make(job, mkfs);
            if (made) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
                made = fd >= 0 && join(fd, device, uint64_t{partition.start} * emulator::volume::kSectorBytes);
                if (fd >= 0) ::close(fd);
            }
            ::unlink(file.c_str());
            return emulator::kGood;
        });
    // Closed as a handle is: the file system is on disk before it counts as made.
    const bool closed = link->close();
    return report(callback, made && outcome.kind == emulator::Outcome::Kind::Delivered &&
                                outcome.status == emulator::kGood && closed);
}

// A disk's block node: its first partition as the kernel lists it.
bool formatBlock(const std::string& node, const FormatJob& job, const FormatReport& callback) {
    struct stat st;
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || linux_block::isPartition(st.st_rdev)) {
        return report(callback, false);
    }
    // The flow closed the disk after writing its table, so udev re-reads the
    // table now, the partitions gone meanwhile: wait for that under udev's
    // lock, and keep it until mkfs is done, so no re-read comes in between.
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat held;
    if (fd < 0 || ::fstat(fd, &held) != 0 || held.st_rdev != st.st_rdev || !linux_block::holdAgainstUdev(fd)) {
        if (fd >= 0) ::close(fd);
        complain(job, "cannot hold " + node + " for the format\n");
        return report(callback, false);
    }
    const linux_block::Partition* first = nullptr;
    const std::vector<linux_block::Partition> partitions = linux_block::partitions(st.st_rdev);
    for (const linux_block::Partition& p : partitions) {
        if (p.number == 1) first = &p;
    }
    struct stat part;
    if (!first || ::stat(first->node.c_str(), &part) != 0 || !S_ISBLK(part.st_mode) || part.st_rdev != first->device) {
        complain(job, "no first partition on " + node + "\n");
        ::close(fd);
        return report(callback, false);
    }
    DiskGeometry geometry;
    const linux_sg::IoctlFn ioctl = [](int f, unsigned long r, void* a) { return ::ioctl(f, r, a); };
    const bool known = linux_block::geometry(fd, ioctl, geometry);

    linux_mkfs::Job mkfs;
    mkfs.fileSystem = job.fileSystem;
    mkfs.label = job.label;
    mkfs.target = first->node;
    mkfs.sectors = first->size;
    mkfs.startSector = first->start;
    if (known) {
        mkfs.heads = geometry.tracksPerCylinder;
        mkfs.sectorsPerTrack = geometry.sectorsPerTrack;
    }
    if (job.ready) job.ready();
    const bool made = make(job, mkfs);
    ::close(fd);
    return report(callback, made);
}

}  // namespace

bool format(const FormatJob& job, const FormatReport& callback) {
    if (job.fileSystem != "fat" && job.fileSystem != "fat32" && job.fileSystem != "ntfs") {
        errno = EINVAL;
        return false;
    }
    if (job.volume.rfind(kVirtualPrefix, 0) == 0) {
        return formatVirtual(job.volume.substr(sizeof kVirtualPrefix - 1), job, callback);
    }
    return formatBlock(job.volume, job, callback);
}

}  // namespace udisk::platform::linux_format
