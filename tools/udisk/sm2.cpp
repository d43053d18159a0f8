// udisk random, keygen, send-encrypted, device-sign, host-sign,
// device-encrypt: the SM2 secure channel.
#include <cstdio>
#include <iostream>
#include <vector>

#include "cli.h"


namespace udisk::cli {
namespace {

constexpr unsigned kMaxRandom = 512;
constexpr size_t kMaxSend = 132;
constexpr unsigned kMaxDeviceEncrypt = 128;

const char kHostKeyNote[] =
    "The host key pair lives only in the process that generated it (keygen host): pass --new-host-key to "
    "generate one, write it to the device and use it in the same run.";

// Printable form of bytes: text as is, anything else as \xHH.
std::string printable(const unsigned char* data, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (data[i] >= 0x20 && data[i] < 0x7F) {
            text += static_cast<char>(data[i]);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", data[i]);
            text += escape;
        }
    }
    return text;
}

// A refused exchange: the usual cause is a device without its key pair.
int checkExchange(int code, const std::string& what) {
    try {
        return check(code, what);
    } catch (Failure& failure) {
        if (code == UDISK_E_TRANSFER) {
            failure.message += "; the device refused it: has it generated its key pair (udisk keygen device)?";
        }
        throw;
    }
}

void newHostKey(Session& session) {
    check(cmdSendGenerateECKey(session.device()), "cmdSendGenerateECKey");
}

void random(Session& session, const std::string& countText) {
    const unsigned count = static_cast<unsigned>(parseNumber(countText, kMaxRandom, "N"));
    if (count == 0) throw Failure{"N must be a number from 1 to 512", 2};
    std::vector<unsigned char> bytes(count);
    check(cmdGetRandom(session.device(), bytes.data(), count), "cmdGetRandom");
    session.print(Json{{"bytes", count}, {"random", hex(bytes.data(), count)}}, hex(bytes.data(), count));
}

void keygen(Session& session, const std::string& side) {
    if (side == "device") {
        check(cmdFirmwareToGenerateKeyPair(session.device()), "cmdFirmwareToGenerateKeyPair");
        session.print(Json{{"generated", "device"}}, "the device generated a new SM2 key pair");
    } else {
        newHostKey(session);
        session.print(Json{{"generated", "host"}},
                      "a new host SM2 key pair was written to the device; this process keeps the only host copy, "
                      "so host-sign and device-encrypt need --new-host-key");
    }
}

void sendEncrypted(Session& session, const std::string& path) {
    std::vector<unsigned char> data = readDataFile(path, kMaxSend, "send-encrypted takes 1 to 132 bytes");
    if (data.empty()) {
        throw Failure{"the data must have 1 to 132 bytes, not " + std::to_string(data.size()), 2};
    }
    checkExchange(cmdSendBuf(session.device(), data.data(), static_cast<int>(data.size())), "cmdSendBuf");
    session.print(Json{{"bytes", data.size()}},
                  "sent " + std::to_string(data.size()) + " bytes encrypted under the device's key; the device "
                  "decrypted them");
}

void deviceSign(Session& session, const std::string& id) {
    checkExchange(cmdUsbSignPcVerify(session.device(), id.c_str()), "cmdUsbSignPcVerify");
    session.print(Json{{"verified", true}, {"id", id}},
                  "the device signed identity '" + id + "' and a fresh challenge; the host verified the signature");
}

void hostSign(Session& session, bool fresh) {
    if (fresh) newHostKey(session);
    int r = cmdPCSignUsbVerify(session.device());
    if (r == UDISK_E_REFUSED) {
        throw Failure{std::string("cmdPCSignUsbVerify failed: -5 (no host key pair in this process). ") + kHostKeyNote,
                      1, Json{{"command", "cmdPCSignUsbVerify"}, {"result", r}}};
    }
    check(r, "cmdPCSignUsbVerify");
    session.print(Json{{"hostCheck", true}, {"verdictRead", r == 0}},
                  r == 0 ? "the host signed the device's message; the device's verdict was read and the host's own "
                           "check passed"
                         : "the host signed the device's message and its own check passed, but the device's verdict "
                           "could not be read");
}

void deviceEncrypt(Session& session, const std::string& lengthText, bool fresh) {
    const unsigned length = static_cast<unsigned>(parseNumber(lengthText, kMaxDeviceEncrypt, "LEN"));
    if (length == 0) throw Failure{"LEN must be a number from 1 to 128", 2};
    if (fresh) newHostKey(session);
    std::vector<unsigned char> out(length + 1);
    int r = cmdUsbEncPcDec(session.device(), out.data(), static_cast<int>(length));
    if (r == UDISK_E_REFUSED) {
        throw Failure{std::string("cmdUsbEncPcDec failed: -5 (no host key pair in this process). ") + kHostKeyNote, 1,
                      Json{{"command", "cmdUsbEncPcDec"}, {"result", r}}};
    }
    check(r, "cmdUsbEncPcDec");
    session.print(Json{{"bytes", length}, {"plaintext", printable(out.data(), length)}, {"hex", hex(out.data(), length)}},
                  "plaintext: " + printable(out.data(), length) + "\nhex:       " + hex(out.data(), length));
}

}  // namespace

void addSm2Commands(CLI::App& app, Session& session) {
    static std::string countText, side, path, id, lengthText;
    static bool signFresh = false, encryptFresh = false;

    CLI::App* randomCommand = app.add_subcommand("random", "Read N (1 to 512) random bytes from the device");
    randomCommand->add_option("N", countText, "How many bytes")->required();
    randomCommand->callback(run(session, [&session] { random(session, countText); }));

    CLI::App* keygenCommand = app.add_subcommand(
        "keygen", std::string("Generate an SM2 key pair: 'device' makes the device generate its own; 'host' "
                              "generates a host key pair and writes it to the device. ") +
                      kHostKeyNote);
    keygenCommand->add_option("SIDE", side, "device or host")->required()->check(CLI::IsMember({"device", "host"}));
    keygenCommand->callback(run(session, [&session] { keygen(session, side); }));

    CLI::App* sendCommand = app.add_subcommand(
        "send-encrypted", "Encrypt 1 to 132 bytes (from FILE, or standard input when FILE is - or missing) under "
                          "the device's public key and send them; the device decrypts them");
    sendCommand->add_option("FILE", path, "Data file, or - for standard input");
    sendCommand->callback(run(session, [&session] { sendEncrypted(session, path); }));

    CLI::App* deviceSignCommand = app.add_subcommand(
        "device-sign", "The device signs an identity and a fresh challenge; the host verifies the signature with "
                       "the device's public key");
    deviceSignCommand->add_option("--id", id, "SM2 identity, 1 to 32 characters")->required();
    deviceSignCommand->callback(run(session, [&session] { deviceSign(session, id); }));

    CLI::App* hostSignCommand = app.add_subcommand(
        "host-sign", std::string("The host signs the device's identity and message with the host key; the device "
                                 "and the host verify the signature. ") +
                         kHostKeyNote);
    hostSignCommand->add_flag("--new-host-key", signFresh, "Generate a host key pair and write it to the device first");
    hostSignCommand->callback(run(session, [&session] { hostSign(session, signFresh); }));

    CLI::App* encryptCommand = app.add_subcommand(
        "device-encrypt", std::string("The device encrypts LEN (1 to 128) bytes of its data under the host key; the "
                                      "host decrypts them and shows the plaintext. ") +
                              kHostKeyNote);
    encryptCommand->add_option("LEN", lengthText, "Plaintext length")->required();
    encryptCommand->add_flag("--new-host-key", encryptFresh,
                             "Generate a host key pair and write it to the device first");
    encryptCommand->callback(run(session, [&session] { deviceEncrypt(session, lengthText, encryptFresh); }));
}

}  // namespace udisk::cli
