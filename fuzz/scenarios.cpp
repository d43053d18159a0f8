// SPDX-License-Identifier: Apache-2.0
// Scenarios of the device-answers target with the outcomes they must have:
// answers the SM2 peer builds are accepted and the same answers with a
// changed byte refused, handles and the trace receiver behave as documented.
// They pin what the harness reaches, and are the seeds of fuzz/corpus:
//   fuzz_device_answers_scenarios                   checks every scenario
//   fuzz_device_answers_scenarios --write-seeds DIR writes them as seed files
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drivers.h"
#include "format.h"
#include "session.h"
#include "udiskapi.h"

namespace fuzz = udisk::fuzz;
using namespace udisk::fuzz::format;

namespace {

// Writes an input in the layout of format.h.
class Script {
public:
    Script& command(const char* name, uint8_t flags = 0) {
        const int ordinal = fuzz::ordinalOf(name);
        if (ordinal < 0) {
            std::fprintf(stderr, "%s is not driven\n", name);
            std::exit(2);
        }
        return byte(static_cast<uint8_t>(ordinal)).byte(flags);
    }
    Script& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Script& byte(uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    Script& raw(const std::vector<uint8_t>& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    Script& text(const std::string& s) {  // a length byte, then the characters
        byte(static_cast<uint8_t>(s.size()));
        return raw(std::vector<uint8_t>(s.begin(), s.end()));
    }
    Script& word(const std::string& s) { return text(s); }  // a console read

    // Device requests.
    Script& accept() { return control(0); }
    Script& answer(const std::vector<uint8_t>& data) { return control(0).raw(data); }
    Script& refuse(uint8_t error) { return control(kRefuse).byte(error); }
    Script& build(const std::vector<uint8_t>& values = {}) { return control(kBuilt).raw(values); }
    // Changes a byte of the last answer after it was built.
    Script& change(uint16_t position, uint8_t mask) {
        bytes_[control_] = static_cast<uint8_t>(bytes_[control_] + (1 << kChangeShift));
        return byte(static_cast<uint8_t>(position)).byte(static_cast<uint8_t>(position >> 8)).byte(mask);
    }
    // Open, close, flush, disk request.
    Script& succeed() { return byte(0); }
    Script& fail() { return byte(kFail); }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    Script& control(uint8_t c) {
        control_ = bytes_.size();
        return byte(c);
    }
    std::vector<uint8_t> bytes_;
    size_t control_ = 0;
};

std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for (const char* p = text; p[0] && p[1]; p += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    return out;
}

// A scalar as the peer reads it: a length byte, then big-endian bytes.
std::vector<uint8_t> scalar(const char* hexText) {
    std::vector<uint8_t> v = hex(hexText);
    v.insert(v.begin(), static_cast<uint8_t>(v.size()));
    return v;
}

std::vector<uint8_t> filled(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A published SM2 private key and nonce; any values in range would do.
const std::vector<uint8_t> kD = scalar("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
const std::vector<uint8_t> kK = scalar("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");

// cmdUsbSignPcVerify with an identity too long: asked again (the console's
// word, or the console receiver's), then signed and verified.
Script identityPrompted(Script s) {
    return s.command("cmdUsbSignPcVerify")
        .text(std::string(33, 'A'))
        .word("ID-AFTER-PROMPT")
        .build(kD)
        .accept()
        .build(kK);
}

// cmdUsbSignPcVerify up to the device's signature answer (built next).
Script deviceSigns(const std::string& id) {
    Script s;
    s.command("cmdUsbSignPcVerify").text(id).build(kD).accept();
    return s;
}

// A host key, then cmdUsbEncPcDec asking for `length` bytes (the driver
// takes two bytes: a signed one plus the low 6 bits of the second).
Script deviceEncrypts(int length) {
    Script s;
    s.command("cmdSendGenerateECKey").accept();
    s.command("cmdUsbEncPcDec")
        .byte(static_cast<uint8_t>(std::min(length, 127)))
        .byte(static_cast<uint8_t>(std::max(length - 127, 0)));
    return s;
}

// cmdSendBuf with `length` bytes (driver: a signed byte doubled plus bit 0 of the second).
Script sealsForDevice(int length) {
    Script s;
    s.command("cmdSendBuf").byte(static_cast<uint8_t>(length / 2)).byte(static_cast<uint8_t>(length % 2));
    s.raw(filled(static_cast<size_t>(length), 0x30))
        .build(kD)
        .accept()
        .answer(std::vector<uint8_t>(static_cast<size_t>(length)));
    return s;
}

Script repeated(const Script& s, int times) {
    Script out;
    for (int i = 0; i < times; ++i) out.raw(s.bytes());
    return out;
}

Script hostSigns() {
    Script s;
    s.command("cmdSendGenerateECKey").accept();
    s.command("cmdPCSignUsbVerify").answer(concat(hex("4142434445"), filled(16, 0x10))).accept();
    return s;
}

struct Scenario {
    const char* name;  // also the seed file's name
    Script script;
    std::vector<long long> results;
    int sealedBlocks = 0;
    int hostSignatures = 0;
};

// The volume flows' steps on the session's links (format.h): a layout
// written on a 64 MiB disk of 8 cylinders of 255 x 63 sectors.
Script& layoutWritten(Script& s) {
    s.succeed().succeed().succeed().succeed();      // lock, dismount, boot record, re-read
    s.succeed().u32(8).byte(255).byte(63).byte(0);  // geometry: 512-byte sectors
    s.succeed().u32(131072);                        // the disk's length in sectors
    return s.succeed().succeed().succeed();         // layout, re-read, unlock
}
// The unit's table: LUN 1 owns entries 1 and 2 (entry 0 has bit 0 clear).
const std::vector<uint8_t> kVolumeTable = {0xA5, 0x5A, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 1,
                                           2,    2,    3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Reads the table and writes it back (cmdSetPartTbl).
Script& tableWritten(Script& s) { return s.succeed().answer(kVolumeTable).accept(); }

Script createsEncryptedPartition() {
    Script s;
    s.command("cmdCreateEncryptedPartition").text("SECURE").byte(UDISK_FS_FAT32);
    s.succeed().answer({1, 0, 0, 0}).answer({1, 0, 0, 0}).answer(kVolumeTable);  // LUN, flags, table
    tableWritten(s).succeed();                                                   // first pass, close
    layoutWritten(s.succeed()).succeed().byte(kFormatSucceeded);                 // open, layout, close, fat
    tableWritten(s.succeed()).succeed();                                         // second pass
    layoutWritten(s.succeed()).succeed().byte(kFormatSucceeded | kFormatProgress);
    tableWritten(s.succeed()).succeed().succeed();  // restore, re-read, close
    return s;
}

std::vector<Scenario> scenarios() {
    const int n = 16;
    const uint16_t c2 = 96, unused = 96 + n + 3;
    return {
        {"sm2_device_signature_valid", deviceSigns("1234567812345678").build(kK), {UDISK_OK}},
        {"sm2_device_signature_r_changed",
         deviceSigns("1234567812345678").build(kK).change(31, 0x01),
         {UDISK_E_ANSWER}},
        {"sm2_device_signature_s_changed",
         deviceSigns("1234567812345678").build(kK).change(40, 0x80),
         {UDISK_E_ANSWER}},
        {"regression_sm2_device_signature_changes_cancelling_out",
         deviceSigns("ID").build(kK).change(5, 0x94).change(5, 0x94),
         {UDISK_OK}},
        {"sm2_device_signature_unused_bytes_changed", deviceSigns("ID").build(kK).change(71, 0xFF), {UDISK_OK}},
        {"sm2_device_signature_scalars_1_and_2",
         Script().command("cmdUsbSignPcVerify").text("ID").build(scalar("01")).accept().build(scalar("02")),
         {UDISK_OK}},
        {"sm2_device_key_not_on_curve",
         Script().command("cmdUsbSignPcVerify").text("ID").build(kD).change(0, 0x01),
         {UDISK_E_ANSWER}},
        {"sm2_device_signature_identity_prompt_overlong", identityPrompted(Script()), {UDISK_OK}},
        {"console_receiver_answers_the_identity_prompt",
         identityPrompted(Script().command("UdiskSetConsoleReceiver")),
         {0, UDISK_OK}},
        {"sm2_device_encrypted_valid", deviceEncrypts(n).build(concat(filled(n, 0x61), kK)), {UDISK_OK, UDISK_OK}},
        {"sm2_device_encrypted_c1_changed",
         deviceEncrypts(n).build(concat(filled(n, 0x61), kK)).change(10, 0x04),
         {UDISK_OK, UDISK_E_DECRYPT}},
        {"sm2_device_encrypted_c3_changed",
         deviceEncrypts(n).build(concat(filled(n, 0x61), kK)).change(64, 0x01),
         {UDISK_OK, UDISK_E_DECRYPT}},
        {"sm2_device_encrypted_c2_changed",
         deviceEncrypts(n).build(concat(filled(n, 0x61), kK)).change(c2, 0x01),
         {UDISK_OK, UDISK_E_DECRYPT}},
        {"regression_sm2_device_encrypted_changes_cancelling_out",
         deviceEncrypts(n).build(concat(filled(n, 0x61), kK)).change(c2, 0x22).change(c2, 0x22),
         {UDISK_OK, UDISK_OK}},
        {"sm2_device_encrypted_unused_bytes_changed",
         deviceEncrypts(n).build(concat(filled(n, 0x61), kK)).change(unused, 0x55),
         {UDISK_OK, UDISK_OK}},
        {"sm2_device_encrypted_length_128",
         deviceEncrypts(128).build(concat(filled(128, 0), kK)),
         {UDISK_OK, UDISK_OK}},
        {"sm2_device_encrypted_no_host_key",
         Script().command("cmdUsbEncPcDec").byte(4).byte(0).build(),
         {UDISK_E_REFUSED}},
        {"sm2_sealed_for_device_length_1", sealsForDevice(1), {UDISK_OK}, 1},
        // One secret in 256 gives a one-byte buffer an all-zero key stream.
        {"regression_sm2_sealed_for_device_length_1_eight_times", repeated(sealsForDevice(1), 8),
         std::vector<long long>(8, UDISK_OK), 8},
        {"sm2_sealed_for_device_length_132", sealsForDevice(132), {UDISK_OK}, 1},
        {"sm2_host_signature_verdict_read", hostSigns().answer({0, 0, 0, 0}), {UDISK_OK, UDISK_OK}, 0, 1},
        {"sm2_host_signature_verdict_refused", hostSigns().refuse(31), {UDISK_OK, 1}, 0, 1},
        {"image_restore_area_three_chunks",
         Script().command("cmdWriteRestoreISO").u32(2 * 65536 + 1).byte(0).u32(7).accept().accept().accept(),
         {UDISK_OK}},
        {"image_restore_area_stopped_after_two_chunks",
         Script().command("cmdWriteRestoreISO").u32(2 * 65536 + 1).byte(2 << 4).u32(7).accept().accept(),
         {UDISK_E_CANCELLED}},
        {"image_restore_area_context_stopped_after_two_chunks",
         Script().command("UdiskWriteRestoreISO").u32(2 * 65536 + 1).byte(2 << 4).u32(7).accept().accept(),
         {UDISK_E_CANCELLED}},
        {"image_read_refused",
         Script().command("cmdWriteRestoreISO").u32(65536).byte(1 << 2).u32(0),
         {UDISK_E_IMAGE_FILE}},
        {"volume_create_encrypted_two_passes", createsEncryptedPartition(), {UDISK_OK}},
        {"volume_create_encrypted_stopped_before_the_first_switch",
         [] {
             Script s;
             s.command("UdiskStopVolumeFlow").byte(UDISK_STOP_ARM).command("UdiskStopVolumeFlow").byte(UDISK_STOP_NOW);
             s.command("cmdCreateEncryptedPartition").text("SECURE").byte(UDISK_FS_FAT32);
             s.succeed().answer({1, 0, 0, 0}).answer({1, 0, 0, 0}).answer(kVolumeTable).succeed();  // then close
             return s;
         }(),
         {UDISK_OK, UDISK_OK, UDISK_E_CANCELLED}},
        {"volume_create_encrypted_pair_outside_table",
         Script()
             .command("cmdCreateEncryptedPartition")
             .text("X")
             .byte(UDISK_FS_FAT)
             .succeed()
             .answer({1, 0, 0, 0})
             .answer({1, 0, 0, 0})
             .answer({0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
             .succeed(),
         {UDISK_E_NO_PARTITION}},
        {"volume_format_ordinary_format_fails",
         [] {
             Script s;
             s.command("cmdFormatOrdinaryPartition").text("PLAIN").byte('E').byte(UDISK_FS_FAT);
             s.succeed().answer({0, 0, 0, 0}).succeed();    // open, flags, close
             layoutWritten(s.succeed()).succeed().byte(0);  // the format reports failure
             return s;
         }(),
         {UDISK_E_FORMAT}},
        {"volume_boot_record_retried_on_a_wrong_disk",
         [] {
             Script s;
             s.command("cmdFormatOrdinaryPartition").text("PLAIN").byte('E').byte(UDISK_FS_FAT);
             s.succeed().answer({0, 0, 0, 0}).succeed().succeed();                     // open, flags, close, open
             s.succeed().succeed().byte(kFail | kWrongDisk).byte(kFail | kWrongDisk);  // two writes refused
             s.succeed().succeed();                                                    // the third write, re-read
             s.succeed().u32(8).byte(255).byte(63).byte(0).succeed().u32(131072);
             s.succeed().succeed().succeed().succeed().byte(kFormatSucceeded);
             return s;
         }(),
         {UDISK_OK}},
        {"handle_closed_then_used",
         Script().command("CloseDevice").succeed().command("cmdGetTotalSectorCnt").command("CloseDevice"),
         {UDISK_OK, UDISK_E_TRANSFER, UDISK_E_HANDLE}},
        {"handle_invalid_value", Script().command("cmdGetTotalSectorCnt", kHandleInvalid), {UDISK_E_HANDLE}},
        {"handle_opened_after_refused_open",
         Script()
             .command("OpenDevice")
             .text("/dev/sg9")
             .fail()
             .command("OpenDevice")
             .text("virtual:x")
             .succeed()
             .command("cmdChipReset")
             .accept(),
         {0, 1, UDISK_OK}},
        {"trace_sink_removed_then_restored",
         Script()
             .command("SetTraceSink", 1 << kNullShift)
             .command("cmdGetTotalSectorCnt")
             .refuse(5)
             .command("SetTraceSink")
             .command("cmdGetTotalSectorCnt")
             .refuse(5),
         {0, UDISK_E_TRANSFER, 0, UDISK_E_TRANSFER}},
    };
}

int checkScenarios() {
    int failures = 0;
    for (const Scenario& s : scenarios()) {
        const fuzz::Report report = fuzz::run(s.script.bytes().data(), s.script.bytes().size());
        std::vector<long long> results;
        for (const fuzz::Outcome& o : report.outcomes) results.push_back(o.result);
        if (results != s.results || report.sealedBlocksChecked != s.sealedBlocks ||
            report.hostSignaturesChecked != s.hostSignatures) {
            ++failures;
            std::fprintf(stderr, "scenario %s:", s.name);
            for (const fuzz::Outcome& o : report.outcomes) std::fprintf(stderr, " %s=%lld", o.name.c_str(), o.result);
            std::fprintf(stderr, "; sealed blocks checked %d, host signatures checked %d\n", report.sealedBlocksChecked,
                         report.hostSignaturesChecked);
        }
    }
    return failures;
}

int writeSeeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (const Scenario& s : scenarios()) {
        std::ofstream out(dir / (std::string(s.name) + ".bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(s.script.bytes().data()),
                  static_cast<std::streamsize>(s.script.bytes().size()));
        if (!out) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") return writeSeeds(argv[2]);
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--write-seeds DIR]\n", argv[0]);
        return 2;
    }
    const int failures = checkScenarios();
    std::printf("%zu scenarios run, %d failed\n", scenarios().size(), failures);
    return failures == 0 ? 0 : 1;
}
