// SPDX-License-Identifier: Apache-2.0
// udisk random, key generate, device decrypt|sign|encrypt, host sign: the
// SM2 secure channel. The library's SM2 commands would read the console or
// wait for a key press; the tool's console receiver answers for them, and
// the tool checks their input first (an identity of 1 to 32 characters).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <vector>

#include "cli.h"
#include "key_file.h"
#include "os/os.h"
#include "terminal.h"

namespace udisk::cli {
namespace {

// Passed to parseNumber as the top of the range, so the buffer in random holds 1 to 512 bytes. The
// command's help text repeats the number and has to change with it.
constexpr unsigned kMaxRandom = 512;
// Caps what readDataFile takes for device decrypt. The figure 132 is also written out in both
// error texts of sendEncrypted and in the command's help.
constexpr size_t kMaxSend = 132;
constexpr unsigned kMaxDeviceEncrypt = 128;

constexpr size_t kMaxKeyFile = 64 * 1024;
// One limit for saving and for loading: a passphrase accepted when the key file is written must
// not be too long when the file is read back.
constexpr size_t kMaxPassphrase = 1024;

// Compared with std::string::size(), so it counts bytes: a character that UTF-8 stores in two
// bytes uses up two of the 32.
constexpr size_t kMaxIdentity = 32;

// Replaces the library's own message when hostSign or deviceEncrypt gets UDISK_E_REFUSED; the rest
// of the Failure, exit status included, stays as failureOf made it.
const char kNoHostKey[] =
    "no host key pair in this run: the library keeps the host key pair only in the process that generated it; "
    "key generate host --save FILE keeps it in a file that --host-key FILE loads in a later run, and "
    "--new-host-key generates one, writes it to the device and uses it in the same run";

// Shared by key generate, host sign and device encrypt, each of which registers only some of the
// members. The others keep their defaults there: key generate never sets hostKey, and the commands
// that load a key never set save, encrypt or discard.
struct KeyOptions {
    std::string save;               // key generate host --save
    bool encrypt = false;           // key generate host --encrypt
    std::string hostKey;            // --host-key
    // Has two roles. With --save it supplies the passphrase to encrypt with, and naming it turns
    // encryption on even without --encrypt; with --host-key it supplies the passphrase to decrypt
    // with.
    std::string passphraseFile;     // --passphrase-file
    bool discard = false;           // key generate host --discard-private-key
    bool allowUnprotected = false;  // --allow-unprotected-key
};

// Printable form of bytes: text as is, anything else as \xHH.
std::string printable(const unsigned char* data, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // The bytes 41 0A 7F become A\x0A\x7F. A backslash is printable and is not escaped, so the
        // exact bytes are those of the hex form that deviceEncrypt shows beside this text.
        if (data[i] >= 0x20 && data[i] < 0x7F) {
            text += static_cast<char>(data[i]);
        } else {
            // An escape takes four characters and the terminating null, which fits in eight.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", data[i]);
            text += escape;
        }
    }
    return text;
}

// A refused exchange: the usual cause is a device without its key pair.
int checkExchange(int code, const std::string& call) {
    if (code >= 0) return check(code, call);
    Failure failure = failureOf(code, call);
    // The hint is added only when the device itself refused. An UDISK_E_TRANSFER with another exit
    // status, such as kTransfer when the system could not carry the command, says nothing about
    // key pairs and keeps its plain message.
    if (failure.exitStatus == kRefused && code == UDISK_E_TRANSFER) {
        failure.message += ": has it generated its key pair (udisk key generate device)?";
    }
    throw failure;
}

// Changes the device at once, so each caller gets its confirmation first. The private half stays
// in the library within this process, where saveHostKey exports it and where host sign and device
// encrypt use it.
void newHostKey(Session& session) { check(cmdSendGenerateECKey(session.device()), "cmdSendGenerateECKey"); }

constexpr char kReplacesHostKey[] =
    "the host key pair the device holds is replaced: key files saved for the old pair stop working with it";

struct RandomOptions {
    std::string count;
};

void random(Session& session, const RandomOptions& o) {
    // The range is checked before the buffer is made and before the device is asked for, so a bad
    // N costs nothing. The cast loses nothing, as the value is at most 512.
    const unsigned count = static_cast<unsigned>(parseNumber(o.count, 1, kMaxRandom, "N"));
    std::vector<unsigned char> bytes(count);
    check(cmdGetRandom(session.device(), bytes.data(), count), "cmdGetRandom");
    session.print(Json{{"bytes", count}, {"random", hex(bytes.data(), count)}}, hex(bytes.data(), count));
}

std::string passphraseForSaving(const KeyOptions& o) {
    std::string passphrase = readSecret("passphrase for " + o.save + ": ", o.passphraseFile, kMaxPassphrase);
    // Typing is not echoed on a terminal, so a slip would go unnoticed and leave a key file nobody
    // can open; hence the second question. A passphrase from a file is read once.
    if (o.passphraseFile.empty()) {
        std::string again = readSecret("the same passphrase again: ", "", kMaxPassphrase);
        // The result is kept before the wipe, because wipe also clears the string and a later
        // comparison would be against an empty one.
        const bool same = again == passphrase;
        terminal::wipe(again);
        if (!same) {
            terminal::wipe(passphrase);
            throw Failure{"the two passphrases differ; nothing was generated", 2};
        }
    }
    // saveHostKey gives encodeKeyFile an empty string when no encryption is wanted. Letting an
    // empty passphrase through would therefore save the key in the clear although encryption was
    // asked for.
    if (passphrase.empty()) throw Failure{"an empty passphrase encrypts nothing; leave out --encrypt instead", 2};
    return passphrase;
}

// Room reserved for a key file before the key exists: a PEM file of the
// pair, encrypted or not, takes well under this.
constexpr size_t kKeyFileRoom = 4096;

// key generate host --save: the file first, then the device. The library
// generates the pair in the same call that writes it to the device, so the
// file is made before that call (beside FILE, its room reserved and flushed)
// and takes the key right after; when the device's key cannot be replaced,
// the file goes again.
void saveHostKey(Session& session, const KeyOptions& o) {
    // With an error code the call does not throw. A path that cannot be examined gets a type other
    // than not_found, so it is refused like an existing file.
    std::error_code ec;
    // Whatever is there, a link that points nowhere included: key files are never written through one.
    if (std::filesystem::symlink_status(o.save, ec).type() != std::filesystem::file_type::not_found) {
        throw Failure{o.save + " exists; key files are never overwritten: remove it or name another file", 2};
    }
    // The handle is not kept: asking for it here brings out a failure to get the device before the
    // user is asked to confirm or to type a passphrase.
    session.device();
    confirm(session, kReplacesHostKey);
    // Asked for while nothing has changed yet: two passphrases that differ end the command before
    // the draft file exists and before the device gets a new key.
    std::string passphrase = o.encrypt || !o.passphraseFile.empty() ? passphraseForSaving(o) : std::string();
    // Declared outside the steps below so that it lives to the end of the function: an exception
    // from generating, exporting or encoding destroys it before commit has run.
    os::DraftFile file;
    if (const std::string problem = file.open(o.save, kKeyFileRoom); !problem.empty()) {
        terminal::wipe(passphrase);
        throw Failure{
            "cannot create " + o.save + ": " + problem + "; nothing was changed (the device keeps its host key)", 2};
    }
    newHostKey(session);  // a failure leaves the device's key as it was and the file goes with `file`
    // The first call, with no buffer, returns the length and the second fills a buffer of that
    // size. Both have to follow newHostKey, which creates the pair they export.
    const int length = check(UdiskExportHostKey(nullptr, 0), "UdiskExportHostKey");
    std::vector<unsigned char> der(static_cast<size_t>(length));
    check(UdiskExportHostKey(der.data(), length), "UdiskExportHostKey");
    std::string pem = encodeKeyFile(der, passphrase);
    std::fill(der.begin(), der.end(), 0);
    terminal::wipe(passphrase);
    // The outcome is held in a string of its own so that the PEM text, which may be an unencrypted
    // key, is wiped both on success and before the throw below.
    const std::string problem = file.commit(pem);
    terminal::wipe(pem);
    // Exit status 1 here, not the 2 of the earlier refusals: the device already holds the new
    // pair, so this is no longer a case of nothing changed.
    if (!problem.empty()) {
        throw Failure{"the new host key pair is on the device, but " + o.save + " could not be written: " + problem, 1};
    }
}

// Without --save the new private key lives only in this process: a separate
// question, which --yes does not answer.
void confirmDiscard(Session& session, const KeyOptions& o) {
    if (o.discard) return;
    const std::string loss =
        "without --save FILE the new private key is thrown away when this command ends, while the device keeps its "
        "public half: what the device encrypts for it (device encrypt) can never be decrypted";
    // With no terminal there is nobody to type the answer, so the command refuses instead of
    // reading input meant for something else. keygen calls this before newHostKey, which is why
    // the message can say nothing was changed.
    if (!terminal::stdinIsTerminal()) {
        throw Failure{"not confirmed, nothing was changed: " + loss +
                          "; give --save FILE to keep the key, or --discard-private-key to go ahead without it",
                      kUsage};
    }
    std::cerr << "udisk: " << session.command << ": " << loss << ".\n";
    if (!confirmed("Type 'yes' to throw the private key away (--discard-private-key answers this for scripts): ")) {
        throw Failure{"not confirmed; nothing was changed (--save FILE keeps the key)", kUsage};
    }
}

// --host-key FILE: loads a saved host key pair into the library.
void loadHostKey(const KeyOptions& o) {
    // As ssh refuses a private key file that others may read.
    std::string fix;
    // Standard input has no path whose permissions could be examined, so the exposure test is
    // skipped for it.
    const bool standardInput = o.hostKey.empty() || o.hostKey == "-";
    // An empty exposure text means there is nothing to object to; otherwise it gives the reason,
    // and `fix` receives the remedy that the message quotes. The test comes before the file is
    // read, and --allow-unprotected-key drops only the refusal.
    if (const std::string exposure = standardInput ? std::string() : os::privateFileExposure(o.hostKey, fix);
        !exposure.empty() && !o.allowUnprotected) {
        throw Failure{o.hostKey + " is open to other users (" + exposure +
                          "): a private key file must be yours "
                          "alone; " +
                          fix + " makes it private, or --allow-unprotected-key loads it as it is",
                      2};
    }
    std::vector<unsigned char> bytes = readDataFile(o.hostKey, kMaxKeyFile, "not a key file");
    std::string text(bytes.begin(), bytes.end());
    std::fill(bytes.begin(), bytes.end(), 0);
    // The passphrase is passed as a function, so the user is prompted only if decodeKeyFile calls
    // it. Capturing `o` by reference works because the call ends within this function.
    std::vector<unsigned char> der = decodeKeyFile(text, o.hostKey, [&o] {
        return readSecret("passphrase for " + o.hostKey + ": ", o.passphraseFile, kMaxPassphrase);
    });
    terminal::wipe(text);
    // The result is stored and not checked on the spot, so that the decoded key is zeroed before
    // either of the throws below can leave the function.
    const int r = UdiskImportHostKey(der.data(), static_cast<int>(der.size()));
    std::fill(der.begin(), der.end(), 0);
    if (r == UDISK_E_ANSWER) {
        throw Failure{"the library refused the key in " + o.hostKey +
                          ": its scalar is out of range or its public key is not its own",
                      2};
    }
    check(r, "UdiskImportHostKey");
}

// The SIDE option accepts only "device" or "host", so keygen treats anything that is not "device"
// as host.
struct KeygenOptions {
    std::string side;
    KeyOptions keys;
};

void keygen(Session& session, const KeygenOptions& options) {
    const KeyOptions& o = options.keys;
    if (options.side == "device") {
        // These options act only on a host key. Refusing them, and not ignoring them, keeps a user
        // from believing that a device key was saved; it happens before the device is asked for or
        // changed.
        if (!o.save.empty() || o.encrypt || !o.passphraseFile.empty() || o.discard) {
            throw Failure{
                "--save, --encrypt, --passphrase-file and --discard-private-key belong to key generate "
                "host: the device's private key never leaves it",
                2};
        }
        DeviceHandle device = session.device();
        confirm(session,
                "the device's SM2 key pair is replaced: data encrypted for its old public key can no longer "
                "be decrypted, and the old public key no longer verifies its signatures");
        check(cmdFirmwareToGenerateKeyPair(device), "cmdFirmwareToGenerateKeyPair");
        session.print(Json{{"generated", "device"}}, "the device generated a new SM2 key pair");
    } else if (!o.save.empty()) {
        if (o.discard) throw Failure{"--discard-private-key and --save contradict each other: --save keeps the key", 2};
        saveHostKey(session, o);
        // Has to match the condition by which saveHostKey asks for a passphrase, or the report
        // would say something else than what the file holds.
        const bool encrypted = o.encrypt || !o.passphraseFile.empty();
        session.print(Json{{"generated", "host"}, {"savedTo", o.save}, {"encrypted", encrypted}},
                      "a new host SM2 key pair was written to the device and saved in " + o.save +
                          (encrypted ? " (encrypted)" : "") + "; --host-key " + o.save + " loads it in later runs");
    } else {
        if (o.encrypt || !o.passphraseFile.empty()) throw Failure{"--encrypt and --passphrase-file need --save", 2};
        session.device();
        // Both questions come before newHostKey, so a refusal of either leaves the device's pair
        // alone. They cover different losses: the first the old pair, the second the new private
        // key.
        confirm(session, kReplacesHostKey);
        confirmDiscard(session, o);
        newHostKey(session);
        session.print(Json{{"generated", "host"}},
                      "a new host SM2 key pair was written to the device; this process kept the only host copy, so "
                      "host sign and device encrypt need --new-host-key (or generate with --save FILE)");
    }
}

struct SendEncryptedOptions {
    std::string file;
};

void sendEncrypted(Session& session, const SendEncryptedOptions& o) {
    std::vector<unsigned char> data = readDataFile(o.file, kMaxSend, "device decrypt takes 1 to 132 bytes");
    // readDataFile enforces the upper limit only, so empty input is caught here, before the device
    // is asked for.
    if (data.empty()) {
        throw Failure{"the data must have 1 to 132 bytes, not " + std::to_string(data.size()), 2};
    }
    checkExchange(cmdSendBuf(session.device(), data.data(), static_cast<int>(data.size())), "cmdSendBuf");
    session.print(Json{{"bytes", data.size()}}, "sent " + std::to_string(data.size()) +
                                                    " bytes encrypted under the device's key; the device "
                                                    "decrypted them");
}

struct DeviceSignOptions {
    std::string id;
};

void deviceSign(Session& session, const DeviceSignOptions& o) {
    // The library would ask the console for a shorter identity.
    if (o.id.empty() || o.id.size() > kMaxIdentity) {
        throw Failure{"--id must have 1 to 32 characters, not " + std::to_string(o.id.size()), kUsage};
    }
    checkText(o.id, "--id");
    DeviceHandle device = session.device();
    const int r = cmdUsbSignPcVerify(device, o.id.c_str());
    // Singled out ahead of checkExchange: here the exchange itself worked and the signature was
    // wrong, so the user gets that message with status kRefused. The detail of the library's
    // failure is carried along.
    if (r == UDISK_E_ANSWER) {
        throw Failure{"the device's signature did not verify with its public key", kRefused,
                      failureOf(r, "cmdUsbSignPcVerify").detail};
    }
    checkExchange(r, "cmdUsbSignPcVerify");
    session.print(Json{{"verified", true}, {"id", o.id}},
                  "the device signed identity '" + o.id + "' and a fresh challenge; the host verified the signature");
}

// The host key for this run: a new one, one loaded from a file, or none.
void prepareHostKey(Session& session, bool fresh, const KeyOptions& o) {
    // addHostKeyOptions makes --new-host-key and --host-key exclude each other, so at most one of
    // the two steps runs. With neither, nothing fails here; the later command returns
    // UDISK_E_REFUSED and its caller explains with kNoHostKey.
    if (fresh) {
        // A new pair replaces the one the device holds, as key generate host does.
        confirm(session, kReplacesHostKey);
        newHostKey(session);
    }
    if (!o.hostKey.empty()) loadHostKey(o);
}

struct HostSignOptions {
    bool newHostKey = false;
    KeyOptions keys;
};

void hostSign(Session& session, const HostSignOptions& o) {
    // Has to precede the signing command, which uses the host key pair the library holds at that
    // moment.
    prepareHostKey(session, o.newHostKey, o.keys);
    DeviceHandle device = session.device();
    const int r = cmdPCSignUsbVerify(device);
    if (r == UDISK_E_REFUSED) {
        Failure failure = failureOf(r, "cmdPCSignUsbVerify");
        failure.message = kNoHostKey;
        throw failure;
    }
    check(r, "cmdPCSignUsbVerify");
    // The library returns 0 whatever the device's verdict says: it is shown as the device sent it.
    unsigned char verdict[4] = {};
    // The verdict is fetched only after a result of exactly UDISK_OK; with any other result the &&
    // skips the call and `read` is false.
    const bool read = r == UDISK_OK && UdiskLastDeviceVerdict(verdict) == UDISK_OK;
    Json out{{"hostCheck", true}, {"verdictRead", read}};
    // A verdict that cannot be read is not a failure: the host's own check has passed, so the
    // command warns, puts null in the document and returns normally.
    if (!read) {
        out["verdict"] = nullptr;
        session.warn("the device's verdict could not be read");
        session.print(out,
                      "the host signed the device's message and its own check passed; the device's verdict is "
                      "unknown");
        return;
    }
    // Four bytes, least significant first: 1 when the device verified the signature, 0 when it did not.
    const uint32_t value = verdict[0] | verdict[1] << 8 | verdict[2] << 16 | static_cast<uint32_t>(verdict[3]) << 24;
    out["verdict"] = hex(verdict, sizeof verdict);
    out["verdictValue"] = value;
    // Any value but zero counts as accepted, in line with the test below that throws only for
    // zero.
    out["deviceAccepted"] = value != 0;
    const std::string shown =
        "the device's verdict is " + std::to_string(value) + " (bytes " + hex(verdict, sizeof verdict) + ")";
    if (value == 0) {
        // `out` goes into the Failure, so the verdict fields collected so far travel with the
        // error.
        throw Failure{"the device did not accept the host's signature: " + shown +
                          "; does it hold this host key pair? Every key generate host replaces it",
                      kRefused, out};
    }
    session.print(out, "the host signed the device's message; the host's own check passed and " + shown);
}

struct DeviceEncryptOptions {
    std::string length;
    bool newHostKey = false;
    KeyOptions keys;
};

void deviceEncrypt(Session& session, const DeviceEncryptOptions& options) {
    const KeyOptions& o = options.keys;
    // Parsed before prepareHostKey, so that a bad LEN cannot cost the device its present host key.
    const unsigned length = static_cast<unsigned>(parseNumber(options.length, 1, kMaxDeviceEncrypt, "LEN"));
    prepareHostKey(session, options.newHostKey, o);
    // One byte larger than the length asked for; only the first `length` bytes are shown.
    std::vector<unsigned char> out(length + 1);
    int r = cmdUsbEncPcDec(session.device(), out.data(), static_cast<int>(length));
    if (r == UDISK_E_REFUSED) {
        Failure failure = failureOf(r, "cmdUsbEncPcDec");
        failure.message = kNoHostKey;
        throw failure;
    }
    if (r == UDISK_E_TRANSFER) {
        Failure failure = failureOf(r, "cmdUsbEncPcDec");
        // The device refuses to encrypt for a host key it does not hold.
        if (failure.exitStatus == kRefused) {
            failure.message =
                "the device refused: it holds no host key to encrypt for; make one with udisk key "
                "generate host --save FILE, then give --host-key FILE (or --new-host-key for one run)";
        }
        throw failure;
    }
    // With a key from a file, a failed decryption suggests that the file and the device hold
    // different pairs, so the message asks about that. With a pair generated in this run the
    // question makes no sense, and the code goes on to check.
    if (r == UDISK_E_DECRYPT && !o.hostKey.empty()) {
        throw failureOf(r, "cmdUsbEncPcDec",
                        "is " + o.hostKey +
                            " the host key pair the device holds? Every key generate host "
                            "replaces it");
    }
    check(r, "cmdUsbEncPcDec");
    session.print(
        Json{{"bytes", length}, {"plaintext", printable(out.data(), length)}, {"hex", hex(out.data(), length)}},
        "plaintext: " + printable(out.data(), length) + "\nhex:       " + hex(out.data(), length));
}

// --new-host-key, --host-key and --passphrase-file of the commands that use the host key.
void addHostKeyOptions(CLI::App* command, bool& fresh, KeyOptions& o) {
    // Kept so that --host-key can exclude it. Given together, the two would replace the device's
    // pair and then load an older one from the file, which no longer matches it.
    CLI::Option* generate =
        command->add_flag("--new-host-key", fresh, "Generate a host key pair and write it to the device first");
    command->add_option("--host-key", o.hostKey, "Load the host key pair saved by key generate host --save from FILE")
        ->type_name("FILE")
        ->excludes(generate);
    command
        ->add_option("--passphrase-file", o.passphraseFile,
                     "Read the passphrase of an encrypted key file from the first line of this file")
        ->type_name("FILE");
    command->add_flag("--allow-unprotected-key", o.allowUnprotected,
                      "Load a --host-key file that other users may read (refused without this)");
}

}  // namespace

void addSm2Commands(CLI::App& app, Session& session) {
    auto [randomCommand, randomOptions] =
        addCommand<RandomOptions>(app, session, "random", "Read N (1 to 512) random bytes from the device", random);
    randomCommand->add_option("N", randomOptions.count, "How many bytes")->required();

    CLI::App* key = addGroup(app, session, "key", "The SM2 key pairs of the device and of the host");
    // The list at the end names an alias by its parent and its word: this command can be given as
    // `key generate` or, at the top level, as `keygen`. The other groups below do the same.
    addCommandWithAliases<KeygenOptions>(
        *key, session, "generate",
        "Generate an SM2 key pair: 'device' makes the device generate its own; 'host' generates a host "
        "key pair and writes it to the device (--save FILE keeps it for later runs)",
        [](CLI::App* command, KeygenOptions& o) {
            command->add_option("SIDE", o.side, "device or host")->required()->check(oneOf({"device", "host"}));
            command
                ->add_option("--save", o.keys.save,
                             "host: also save the key pair in FILE (PKCS#8 PEM, readable by its owner only); "
                             "FILE must not exist")
                ->type_name("FILE");
            command->add_flag("--encrypt", o.keys.encrypt, "Encrypt the saved key with a passphrase (asked twice)");
            command
                ->add_option("--passphrase-file", o.keys.passphraseFile,
                             "Encrypt the saved key with the passphrase on the first line of this file")
                ->type_name("FILE");
            command->add_flag("--discard-private-key", o.keys.discard,
                              "host without --save: go ahead although the new private key is thrown away at the end "
                              "(--yes does not answer this)");
        },
        keygen, {{&app, "keygen"}});

    CLI::App* device = addGroup(app, session, "device", "What the device does with its SM2 key pair");
    addCommandWithAliases<SendEncryptedOptions>(
        *device, session, "decrypt",
        "Encrypt 1 to 132 bytes (from FILE, or standard input when FILE is - or missing) under "
        "the device's public key and send them; the device decrypts them",
        [](CLI::App* command, SendEncryptedOptions& o) {
            // Not marked as required: when it is left out, the empty name reaches readDataFile and
            // means standard input.
            command->add_option("FILE", o.file, "Data file, or - for standard input")->type_name("FILE");
        },
        sendEncrypted, {{&app, "send-encrypted"}});
    addCommandWithAliases<DeviceSignOptions>(
        *device, session, "sign",
        "The device signs an identity and a fresh challenge; the host verifies the signature with "
        "the device's public key",
        [](CLI::App* command, DeviceSignOptions& o) {
            // Only its presence is enforced here; deviceSign checks the length and the text.
            command->add_option("--id", o.id, "SM2 identity, 1 to 32 characters")->required();
        },
        deviceSign, {{&app, "device-sign"}});
    addCommandWithAliases<DeviceEncryptOptions>(
        *device, session, "encrypt",
        "The device encrypts LEN (1 to 128) bytes of its data under the host key; the host "
        "decrypts them with its key pair (--host-key FILE or --new-host-key) and shows the "
        "plaintext",
        [](CLI::App* command, DeviceEncryptOptions& o) {
            // Taken as text, like N of random, so that parseNumber in deviceEncrypt does the range
            // check and names LEN in its error.
            command->add_option("LEN", o.length, "Plaintext length")->required();
            addHostKeyOptions(command, o.newHostKey, o.keys);
        },
        deviceEncrypt, {{&app, "device-encrypt"}});

    CLI::App* host = addGroup(app, session, "host", "What the host does with its SM2 key pair");
    addCommandWithAliases<HostSignOptions>(
        *host, session, "sign",
        "The host signs the device's identity and message with the host key (--host-key FILE or "
        "--new-host-key); the device and the host verify the signature",
        [](CLI::App* command, HostSignOptions& o) { addHostKeyOptions(command, o.newHostKey, o.keys); }, hostSign,
        {{&app, "host-sign"}});
}

}  // namespace udisk::cli
