#include "platform/virtual/virtual_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace udisk::platform {
namespace {

#ifdef _WIN32
constexpr uint32_t kDeviceGoneError = 55;      // ERROR_DEV_NOT_EXIST
constexpr uint32_t kInvalidStateError = 13;    // ERROR_INVALID_DATA
#else
constexpr uint32_t kDeviceGoneError = ENODEV;
constexpr uint32_t kInvalidStateError = EINVAL;
#endif

bool syncFile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file)) == 0;
#else
    return ::fsync(fileno(file)) == 0;
#endif
}

void syncDirectory(const std::string& directory) {
#ifndef _WIN32
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)directory;
#endif
}

}  // namespace

DirectoryStorage::DirectoryStorage(std::string directory) : directory_(std::move(directory)) {}

std::string DirectoryStorage::path(const std::string& name) const {
    return (std::filesystem::path(directory_) / name).string();
}

std::optional<std::string> DirectoryStorage::readFile(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
}

bool DirectoryStorage::replaceFile(const std::string& name, std::string_view content) {
    const std::string target = path(name);
    const std::string temporary = target + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size() && syncFile(file);
    ok = std::fclose(file) == 0 && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temporary, target, ec);
    if (!ok || ec) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    syncDirectory(directory_);
    return true;
}

bool DirectoryStorage::appendLine(const std::string& name, std::string_view line) {
    std::FILE* file = std::fopen(path(name).c_str(), "ab");
    if (!file) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), file) == line.size() && std::fputc('\n', file) != EOF;
    return std::fclose(file) == 0 && ok;
}

bool DirectoryStorage::readAt(const std::string& name, uint64_t offset, uint8_t* out, size_t count) {
    std::fill(out, out + count, uint8_t{0});
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return true;  // an image never written reads as zeros
    in.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    if (offset >= size) return true;
    in.seekg(static_cast<std::streamoff>(offset));
    const uint64_t available = size - offset < count ? size - offset : count;
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(available));
    return static_cast<bool>(in);
}

bool DirectoryStorage::writeAt(const std::string& name, uint64_t offset, const uint8_t* data, size_t count) {
    const std::string file = path(name);
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    if (!io) {
        std::ofstream create(file, std::ios::binary);
        if (!create) return false;
        create.close();
        io.open(file, std::ios::binary | std::ios::in | std::ios::out);
        if (!io) return false;
    }
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(count));
    io.flush();
    return static_cast<bool>(io);
}

VirtualLink::VirtualLink(std::unique_ptr<emulator::Device> device) : device_(std::move(device)) {}

bool VirtualLink::settle(const emulator::Outcome& outcome) {
    switch (outcome.kind) {
        case emulator::Outcome::Kind::Delivered:
            return true;
        case emulator::Outcome::Kind::SystemRefused:
            services().setLastError(outcome.error);
            return false;
        case emulator::Outcome::Kind::Gone:
            services().setLastError(kDeviceGoneError);
            return false;
    }
    return false;
}

bool VirtualLink::execute(ScsiRequest& request) {
    emulator::Command command;
    command.cdb = request.cdb;
    command.toHost = request.direction == Direction::In;
    command.data = request.data;
    command.length = request.length;
    emulator::Outcome outcome = device_->execute(command);
    if (!settle(outcome)) return false;
    request.scsiStatus = outcome.status;
    return true;
}

bool VirtualLink::flush() { return settle(device_->diskRequest("flush")); }

bool VirtualLink::disk(DiskRequest request) {
    if (request != DiskRequest::UpdateProperties) return false;
    emulator::Outcome outcome = device_->diskRequest("update-properties");
    return settle(outcome) && outcome.status == emulator::kGood;
}

std::unique_ptr<Link> openVirtual(const std::string& directory) {
    if (directory.empty()) {
        services().setLastError(kInvalidStateError);
        return nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec || !std::filesystem::is_directory(directory, ec)) {
        services().setLastError(ec ? static_cast<uint32_t>(ec.value()) : kInvalidStateError);
        return nullptr;
    }
    std::string error;
    std::unique_ptr<emulator::Device> device =
        emulator::Device::open(std::make_unique<DirectoryStorage>(directory), &error);
    if (!device) {
        services().setLastError(kInvalidStateError);
        return nullptr;
    }
    return std::make_unique<VirtualLink>(std::move(device));
}

}  // namespace udisk::platform
