// SPDX-License-Identifier: Apache-2.0
// udisk_rig_device: the virtual device as a USB disk inside the rig's guest.
//
//   udisk_rig_device serve FFS_DIR STATE_DIR SOCKET
//       serves the device kept in STATE_DIR through the FunctionFS instance
//       mounted at FFS_DIR until the gadget is unbound; SOCKET (a Unix
//       socket it creates) takes "reopen" requests: the device is dropped as
//       held and opened again from STATE_DIR.
//   udisk_rig_device identity STATE_DIR
//       prints the USB identity the device's state holds, one value a line:
//       vendor id, product id (hex), serial number, vendor, product.
//   udisk_rig_device reopen SOCKET
//       asks a serving device to reopen its state; exits 0 once it has.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "bulk_only.h"
#include "units.h"

namespace {

using udisk::rig::Units;

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Control requests, one a connection: a line in, a line out.
void control(Units& units, int listener) {
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR) continue;
            return;
        }
        char request[64] = {};
        const ssize_t n = ::read(peer, request, sizeof request - 1);
        std::string reply;
        if (n > 0 && std::strncmp(request, "reopen", 6) == 0) {
            const std::string problem = units.reopen();
            reply = problem.empty() ? "ok\n" : "error: " + problem + "\n";
        } else {
            reply = "error: unknown request\n";
        }
        (void)!::write(peer, reply.data(), reply.size());
        ::close(peer);
    }
}

int serve(const std::string& ffs, const std::string& state, const std::string& socketPath) {
    Units units(state);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(socketPath);
    ::unlink(socketPath.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath + ": " + std::strerror(errno));
    }
    std::thread(control, std::ref(units), listener).detach();

    udisk::rig::BulkOnly usb(ffs, static_cast<uint8_t>(units.count() - 1));
    std::fprintf(stderr, "udisk_rig_device: serving %s\n", state.c_str());
    udisk::rig::CommandBlock block;
    while (usb.next(block)) {
        if (!units.serve(usb, block)) break;
    }
    std::fprintf(stderr, "udisk_rig_device: the function is gone (unplugged)\n");
    ::unlink(socketPath.c_str());
    return 0;
}

// Text for a line of its own: control characters become '?'.
std::string line(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return text;
}

int identity(const std::string& state) {
    Units units(state);
    const Units::Identity id = units.identity();
    std::printf("0x%04x\n0x%04x\n%s\n%s\n%s\n", id.vid, id.pid, line(id.serial).c_str(), line(id.vendor).c_str(),
                line(id.product).c_str());
    return 0;
}

int reopen(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(socketPath);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("no device serves at " + socketPath + ": " + std::strerror(errno));
    }
    const char request[] = "reopen\n";
    (void)!::write(fd, request, sizeof request - 1);
    char reply[512] = {};
    const ssize_t n = ::read(fd, reply, sizeof reply - 1);
    ::close(fd);
    if (n <= 0 || std::strncmp(reply, "ok", 2) != 0) {
        std::fprintf(stderr, "udisk_rig_device: %s", n > 0 ? reply : "no answer\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "serve" && argc == 5) return serve(argv[2], argv[3], argv[4]);
        if (mode == "identity" && argc == 3) return identity(argv[2]);
        if (mode == "reopen" && argc == 3) return reopen(argv[2]);
        std::fprintf(stderr,
                     "usage: udisk_rig_device serve FFS_DIR STATE_DIR SOCKET | identity STATE_DIR | reopen SOCKET\n");
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "udisk_rig_device: %s\n", e.what());
        return 1;
    }
}
