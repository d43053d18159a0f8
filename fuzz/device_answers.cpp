// Feeds arbitrary device answers to every exported command: whatever a
// device (or a broken cable) answers, a command must neither crash nor write
// past the caller's documented buffer sizes.
//
// Input: byte 0 picks the command, the next 8 bytes are its arguments, the
// rest answers the device's requests in order (per request: a control byte —
// bit 0 refuses the request, bit 1 adds a SCSI status byte — then the data
// bytes a transfer from the device asks for). Exhausted input answers zeros.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/platform.h"
#include "support/test_services.h"
#include "transport/handles.h"
#include "udiskapi.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t take() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t take32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(take()) << (8 * i);
        return v;
    }
};

class FuzzLink : public udisk::platform::Link {
public:
    explicit FuzzLink(Input& input) : input_(input) {}
    bool execute(udisk::platform::ScsiRequest& request) override {
        const uint8_t control = input_.take();
        if (control & 1) {
            udisk::platform::services().setLastError(5);
            return false;
        }
        request.scsiStatus = (control & 2) ? input_.take() : 0;
        if (request.direction == udisk::platform::Direction::In && request.data) {
            for (uint32_t i = 0; i < request.length; ++i) request.data[i] = input_.take();
        }
        return true;
    }
    bool flush() override { return true; }
    bool disk(udisk::platform::DiskRequest) override { return (input_.take() & 1) == 0; }
    bool close() override { return true; }

private:
    Input& input_;
};

// Heap buffers of exactly the documented size, so a sanitizer sees any overrun.
std::vector<unsigned char> buffer(size_t size) { return std::vector<unsigned char>(size ? size : 1, 0); }

using Command = std::function<void(DeviceHandle, uint32_t, uint32_t)>;

// Recorded console and pauses, nothing printed or waited; image files that
// exist only in the seam.
udisk::test::TestServices& quiet() {
    static udisk::test::TestServices services;
    return services;
}

// Image writing: a synthetic image of up to three chunks and a bit, and a
// callback that stops after `stopAfter` chunks (0: never).
int g_stopAfter = 0, g_calls = 0;
int UDISK_CALL stopAfter(int, int, int) { return ++g_calls == g_stopAfter ? 0 : 1; }
void writeImage(int(UDISK_CALL* write)(DeviceHandle, const char*, ProgressCallback, int), DeviceHandle h, uint32_t a,
                uint32_t b) {
    quiet().images.synthetic["fuzz.iso"] = a % (3 * 65536 + 2);
    g_stopAfter = static_cast<int>(b % 4);
    g_calls = 0;
    write(h, "fuzz.iso", (b & 4) ? nullptr : stopAfter, 0);
}

const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        [](DeviceHandle h, uint32_t, uint32_t) { cmdGetTotalSectorCnt(h); },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdGetLunIdx(h); },
        [](DeviceHandle h, uint32_t, uint32_t) { auto b = buffer(8); cmdGetChipid(h, b.data()); },
        [](DeviceHandle h, uint32_t, uint32_t) { auto b = buffer(8); cmdGetFirmwareVersion(h, b.data()); },
        [](DeviceHandle h, uint32_t, uint32_t) {
            unsigned short vid, pid;
            auto sn = buffer(9);
            cmdGetDevVidPidSn(h, &vid, &pid, sn.data());
        },
        [](DeviceHandle h, uint32_t, uint32_t) {
            auto v = buffer(15), p = buffer(15);
            cmdGetDevVenderProduct(h, reinterpret_cast<char*>(v.data()), reinterpret_cast<char*>(p.data()));
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdIsQueltDev(h); },
        [](DeviceHandle h, uint32_t, uint32_t) {
            auto t = buffer(16);
            unsigned char count;
            cmdGetPartTbl(h, t.data(), &count);
        },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            auto t = buffer(16);
            cmdSetPartTbl(h, t.data(), static_cast<unsigned char>(a % 10));
        },
        [](DeviceHandle h, uint32_t, uint32_t) { unsigned char f; cmdPartInfo(h, &f); },
        [](DeviceHandle h, uint32_t, uint32_t) { unsigned s; cmdGetHidePartSize(h, &s); },
        [](DeviceHandle h, uint32_t, uint32_t) { unsigned s; cmdHiddenPartMaxLBA(h, &s); },
        [](DeviceHandle h, uint32_t, uint32_t) { unsigned s; cmdGetLimitedHidePartSize(h, &s); },
        [](DeviceHandle h, uint32_t a, uint32_t) { cmdHidePartitionPoints(h, a); },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            auto p = buffer(a & 0x1FF);
            cmdLogin(h, p.data(), static_cast<int>(a & 0x1FF));
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdLogout(h); },
        [](DeviceHandle h, uint32_t a, uint32_t b) {
            auto o = buffer(a & 0xFF), n = buffer(b & 0xFF);
            cmdChangePasswd(h, o.data(), static_cast<int>(a & 0xFF), n.data(), static_cast<int>(b & 0xFF));
        },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            auto p = buffer(a & 0xFF);
            cmdHideRWPassword(h, p.data(), static_cast<int>(a & 0xFF));
        },
        [](DeviceHandle h, uint32_t a, uint32_t b) {
            auto o = buffer(a & 0xFF), n = buffer(b & 0xFF);
            cmdChangeConfiguratorPassword(h, o.data(), static_cast<int>(a & 0xFF), n.data(),
                                          static_cast<int>(b & 0xFF));
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdCloseHideR(h); },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdInitUDisk(h); },
        [](DeviceHandle h, uint32_t a, uint32_t b) {
            auto d = buffer(b % 2049);
            cmdHiddenPartRd(h, a, d.data(), b % 2049);
        },
        [](DeviceHandle h, uint32_t a, uint32_t b) {
            auto d = buffer(b % 2049);
            cmdHiddenPartRd_OOB(h, a, d.data(), b % 2049);
        },
        [](DeviceHandle h, uint32_t a, uint32_t b) {
            auto d = buffer(b % 2049);
            cmdLimitedHiddenPartWr(h, a, d.data(), b % 2049);
        },
        [](DeviceHandle h, uint32_t a, uint32_t) { unsigned v; cmdSetDataAdd(h, a % 8, &v); },
        [](DeviceHandle h, uint32_t a, uint32_t) { unsigned v; cmdGetDataCut(h, a % 8, &v); },
        [](DeviceHandle h, uint32_t a, uint32_t b) { cmdSetInitialCut(h, a % 8, b); },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            const unsigned len = a % 600;
            auto d = buffer(len);
            cmdGetRandom(h, d.data(), len);
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdFirmwareToGenerateKeyPair(h); },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdSendGenerateECKey(h); },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            const int len = static_cast<int>(a % 200);
            auto d = buffer(static_cast<size_t>(len));
            cmdSendBuf(h, d.data(), len);
        },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            const char* ids[] = {"", "1234567812345678", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
            cmdUsbSignPcVerify(h, ids[a % 3]);
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdPCSignUsbVerify(h); },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            const int len = static_cast<int>(a % 140);
            auto out = buffer(static_cast<size_t>(len) + 1);
            cmdUsbEncPcDec(h, out.data(), len);
        },
        [](DeviceHandle h, uint32_t a, uint32_t) {
            cmdSetPidVidSnVersionVendorProductdescriptor(h, static_cast<unsigned short>(a),
                                                         static_cast<unsigned short>(a >> 16), "SN0000001");
        },
        [](DeviceHandle h, uint32_t, uint32_t) { cmdChipReset(h); },
        [](DeviceHandle h, uint32_t a, uint32_t b) { writeImage(cmdWriteISO, h, a, b); },
        [](DeviceHandle h, uint32_t a, uint32_t b) { writeImage(cmdWriteRestoreISO, h, a, b); },
    };
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Cleared every run.
    udisk::test::TestServices& services = quiet();
    services.sleeps.clear();
    services.out.clear();
    services.err.clear();
    services.events.clear();
    services.images = udisk::test::ImageSeam{};
    if (size == 0) return 0;
    Input input{data, size};
    const auto& list = commands();
    const Command& command = list[input.take() % list.size()];
    const uint32_t a = input.take32(), b = input.take32();
    DeviceHandle handle = udisk::transport::registerLink(std::make_unique<FuzzLink>(input));
    command(handle, a, b);
    udisk::transport::closeDevice(handle);
    return 0;
}
