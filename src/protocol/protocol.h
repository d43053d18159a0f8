// SPDX-License-Identifier: Apache-2.0
// protocol/: this header only, shared by the library and the virtual device.
//
// The device's vendor protocol as numbers with names: the sub-commands (byte 1
// of the command block), where the parameters sit in the command block, the
// direction of a data phase, the fixed data lengths and the status values the
// device answers with.
//
// The library's request builders and the virtual device's handlers both use
// these names, so one search leads from a command to its handler. Nothing
// here knows the library, the emulator or the operating system: the header
// may include only <cstdint> and <cstddef>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace udisk::protocol {

// Operation code of every vendor command (byte 0 of the command block).
inline constexpr uint8_t kVendorOpcode = 0xFC;

// Sub-commands, named after the command that sends them. Where one
// sub-command serves several commands, the parameters tell them apart.
enum class Sub : uint8_t {
    GetTotalSectorCnt = 0x01,
    GetPartTbl = 0x02,  // also the read half of cmdSetPartTbl
    SetPartTbl = 0x03,
    WriteISOChunk = 0x04,  // one image chunk of cmdWriteISO
    USBReset = 0x07,
    GetChipid = 0x08,
    Login = 0x09,
    Logout = 0x0A,
    ChangePasswd = 0x0B,
    HiddenPart = 0x0C,  // size query, write and read: HiddenOp in bytes 2-3
    GetLunIdx = 0x0D,
    ChipReset = 0x0E,
    AdministratorPassword = 0x11,  // present and change (Mode in byte 9)
    AdministratorStatus = 0x12,
    ConfiguratorPassword = 0x13,  // present and change (Mode in byte 9)
    ConfiguratorStatus = 0x14,
    InitUDisk = 0x17,
    HiddenPartRdOOB = 0x1C,
    SetVendorProductdescriptor = 0x20,
    SetPidVidSnVersionVendorProductdescriptor = 0x21,
    HideRPassword = 0x23,  // present and change (Mode in byte 9)
    HideRStatus = 0x24,
    HideRWPassword = 0x25,  // present and change (Mode in byte 9)
    HideRWStatus = 0x26,
    SetInitialAdd = 0x27,
    SetInitialCut = 0x28,
    ConfigOver = 0x29,
    FirmwareToGenerateKeyPair = 0x2A,
    SendGenerateECKey = 0x2B,
    UpdateSM1 = 0x2C,
    HidePartitionPoints = 0x2D,
    GetDevVenderProduct = 0x30,
    GetDevVidPidSn = 0x31,
    GetFirmwareVersion = 0x32,
    IsQueltDev = 0x33,
    CloseHideR = 0x34,
    CloseHideRW = 0x35,
    ProducePubKey = 0x36,
    SendEncryptBuf = 0x37,
    RecvDecryptData = 0x38,
    SendIDAndSignData = 0x39,
    RecvSignEncryptdata = 0x3A,
    GetIdAndSignData = 0x3B,
    SendEncSignData = 0x3C,
    FrimVerifyDataResult = 0x3D,
    RecvEncryptDataFromUSB = 0x3F,
    LimitedHiddenPartRead = 0x41,
    LimitedHiddenPartWr = 0x42,
    GetHidePartSize = 0x43,
    UserStatus = 0x44,  // status after cmdLogin and cmdChangePasswd
    PartInfo = 0x46,
    SetPartInfo = 0x47,
    BeginUpdateData = 0x48,
    EndUpdateData = 0x49,
    WriteRestoreISOChunk = 0x4A,  // one image chunk of cmdWriteRestoreISO
    TempReadOnlyOn = 0x4B,        // cmdUpdataTempReadOnly with a non-zero flag
    TempReadOnlyOff = 0x4C,       // cmdUpdataTempReadOnly with flag 0
    SetDataAdd = 0xD3,
    GetDataAdd = 0xD4,
    SetDataCut = 0xD5,
    GetDataCut = 0xD6,
    GetRandom = 0xD7,
};

// Whether the data phase of `sub` may be shown to someone who debugs (the
// wire view): identity, tables, flags, status answers and counters. The
// data of passwords, keys, random numbers, the SM2 exchanges and the hidden
// partitions never is, nor that of a sub-command not named here.
constexpr bool dataMayBeShown(Sub sub) {
    switch (sub) {
        case Sub::GetTotalSectorCnt:
        case Sub::GetPartTbl:
        case Sub::SetPartTbl:
        case Sub::WriteISOChunk:
        case Sub::USBReset:
        case Sub::GetChipid:
        case Sub::Logout:
        case Sub::GetLunIdx:
        case Sub::ChipReset:
        case Sub::AdministratorStatus:
        case Sub::ConfiguratorStatus:
        case Sub::SetVendorProductdescriptor:
        case Sub::SetPidVidSnVersionVendorProductdescriptor:
        case Sub::HideRStatus:
        case Sub::HideRWStatus:
        case Sub::SetInitialAdd:
        case Sub::SetInitialCut:
        case Sub::ConfigOver:
        case Sub::HidePartitionPoints:
        case Sub::GetDevVenderProduct:
        case Sub::GetDevVidPidSn:
        case Sub::GetFirmwareVersion:
        case Sub::IsQueltDev:
        case Sub::CloseHideR:
        case Sub::CloseHideRW:
        case Sub::FrimVerifyDataResult:
        case Sub::GetHidePartSize:
        case Sub::UserStatus:
        case Sub::PartInfo:
        case Sub::SetPartInfo:
        case Sub::BeginUpdateData:
        case Sub::EndUpdateData:
        case Sub::WriteRestoreISOChunk:
        case Sub::TempReadOnlyOn:
        case Sub::TempReadOnlyOff:
        case Sub::SetDataAdd:
        case Sub::GetDataAdd:
        case Sub::SetDataCut:
        case Sub::GetDataCut: return true;
        default: return false;
    }
}

// The direction of a command's data phase, as the host sees it.
enum class Direction : uint8_t { ToDevice = 0, ToHost = 1 };

// Multi-byte values in command blocks and data phases are little-endian:
// readLe<uint16_t>(p), readLe<uint32_t>(p) and writeLe(p, value) take and put
// one at `p`, as wide as its type.
template <typename T>
constexpr T readLe(const uint8_t* p) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(p[i]) << (8 * i);
    return static_cast<T>(value);
}
template <typename T>
constexpr void writeLe(uint8_t* p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// --- The 16-byte command block. Multi-byte values are little-endian.
inline constexpr size_t kCdbLength = 16;
inline constexpr int kOpcodeByte = 0;
inline constexpr int kSubByte = 1;
inline constexpr int kValue16Offset = 2;  // bytes 2-3: a 16-bit value
inline constexpr int kValue32Offset = 4;  // bytes 4-7: a 32-bit value
inline constexpr int kSelectorByte = 8;   // a selector, index or length
inline constexpr int kFlagByte = 9;       // a flag or form

// cmdSetPartInfo carries its two values as they are in bytes 2 and 3.
inline constexpr int kPartInfoFirstByte = kValue16Offset;
inline constexpr int kPartInfoSecondByte = kValue16Offset + 1;

// Byte 9 of the password commands and their status queries.
inline constexpr uint8_t kModePresent = 0;
inline constexpr uint8_t kModeChange = 1;

// Bytes 2-3 of the hidden partition commands.
inline constexpr uint16_t kHiddenSizeQuery = 0;
inline constexpr uint16_t kHiddenWrite = 1;
inline constexpr uint16_t kHiddenRead = 2;
inline constexpr uint16_t kLimitedHidden = 0;  // the limited partition's transfers

// --- SCSI status of an answer.
inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;

// --- Fixed data lengths in bytes.
inline constexpr uint32_t kValueSize = 4;  // one 32-bit little-endian answer
inline constexpr uint32_t kChipIdSize = 8;
inline constexpr uint32_t kFirmwareVersionSize = 8;
// USB identity: pid (bytes 0-1), vid (2-3), serial (4-12), in the block
// written and at the start of the answer read back.
inline constexpr uint32_t kIdentityBlockSize = 16;
inline constexpr uint32_t kVidPidSnSize = 48;
inline constexpr uint32_t kPidOffset = 0;
inline constexpr uint32_t kVidOffset = 2;
inline constexpr uint32_t kSerialOffset = 4;
inline constexpr uint32_t kSerialSize = 9;
inline constexpr uint32_t kTagSize = 5;           // the maker's tag of cmdIsQueltDev
inline constexpr uint32_t kStringBlockSize = 64;  // vendor (0-31), product (32-63)
inline constexpr uint32_t kStringFieldSize = 32;  // up to 15 UTF-16LE characters
inline constexpr uint32_t kStringUnits = 15;

// The partition table block: device data, entry count, up to 8 two-byte entries.
inline constexpr uint32_t kTableBlockSize = 26;
inline constexpr int kTableCountByte = 9;
inline constexpr int kTableFirstEntry = 10;
inline constexpr uint8_t kTableMaxEntries = 8;

// cmdCreateEncryptedPartition switches the second bytes of the unit's pair of
// entries (d, d + 1) for its two passes. Bit 0 of an entry's second byte says
// its unit has a companion area, so the unit takes two entries.
inline constexpr uint8_t kTablePairedUnit = 0x01;
inline constexpr uint8_t kFirstPassUnit = 0x01;
inline constexpr uint8_t kFirstPassCompanion = 0x20;
inline constexpr uint8_t kSecondPassUnit = 0x21;
inline constexpr uint8_t kSecondPassCompanion = 0x00;

// Partition flag bits (the answer of cmdPartInfo, byte 0).
inline constexpr uint8_t kEncryptedPartition = 0x01;
inline constexpr uint8_t kCdromPartition = 0x02;
inline constexpr uint8_t kSpecialPartitions = 0x0F;

// Image writing: every chunk carries 65536 bytes; bytes 4-7 its first sector.
inline constexpr uint32_t kImageChunkSize = 65536;
inline constexpr uint32_t kSectorSize = 512;

// The spare record of one hidden-partition sector, as HiddenPartRdOOB
// answers them one after another: the sector's address (bytes 0-3), how
// often it was written (4-7), 0xFF in the rest; all 0xFF when never written.
inline constexpr uint32_t kSpareRecordSize = 16;
inline constexpr uint32_t kSpareAddressOffset = 0;
inline constexpr uint32_t kSpareWritesOffset = 4;
inline constexpr uint32_t kSpareFillOffset = 8;

// Passwords travel as SM3 digests: one to present, old and new to change.
inline constexpr uint32_t kDigestSize = 32;
inline constexpr uint32_t kChangeBlockSize = 2 * kDigestSize;

// The status answer of a password operation.
inline constexpr uint32_t kStatusSize = 4;
inline constexpr int kStatusResultByte = 0;
inline constexpr int kStatusCountByte = 1;
inline constexpr int kStatusLockByte = 2;
inline constexpr uint8_t kStatusAccepted = 0x55;  // in the result byte
inline constexpr uint8_t kStatusLocked = 0xAA;    // in the lock byte

// cmdInitUDisk: byte 0 of the 4-byte answer when the disk was initialised.
inline constexpr uint8_t kInitDone = 1;

// Add and cut counters: slots 0 to 5 in the selector byte, 32-bit values.
inline constexpr uint8_t kCounterSlots = 6;

// SM2 exchanges. Every number (a coordinate, a scalar, r, s) travels as a
// 32-byte big-endian field, and so does C3, the ciphertext's check value.
inline constexpr uint32_t kMaxRandom = 512;
inline constexpr uint32_t kFieldSize = 32;
inline constexpr uint32_t kPublicKeySize = 2 * kFieldSize;   // X || Y
inline constexpr uint32_t kKeyGroupSize = 4;                 // the public-key read reverses the bytes of each group
inline constexpr uint32_t kKeyUploadSize = 3 * kFieldSize;   // X, Y, d
inline constexpr uint32_t kSignatureSize = 2 * kFieldSize;   // r || s
inline constexpr uint32_t kSignAnswerSize = 3 * kFieldSize;  // r, s and 32 unused bytes
inline constexpr uint32_t kChallengeSize = 16;               // the message signed in both directions
inline constexpr uint32_t kDeviceIdSize = 5;                 // identity of cmdGetIdAndSignData
inline constexpr uint32_t kIdAndMessageSize = kDeviceIdSize + kChallengeSize;
inline constexpr uint32_t kVerdictSize = 4;
inline constexpr uint32_t kMaxIdLength = 32;  // identity of cmdSendIDAndSignData
// The device's order of an SM2 ciphertext: X1, Y1, C3, then C2.
inline constexpr uint32_t kCipherX1Offset = 0;
inline constexpr uint32_t kCipherY1Offset = kFieldSize;
inline constexpr uint32_t kCipherC3Offset = 2 * kFieldSize;
inline constexpr uint32_t kCipherC2Offset = 3 * kFieldSize;
inline constexpr uint32_t kSendOverhead = kCipherC2Offset;                // X1, Y1, C3 before C2
inline constexpr uint32_t kReceiveOverhead = kSendOverhead + kFieldSize;  // and 32 unused bytes after C2
inline constexpr uint32_t kMaxSendLength = 132;                           // plaintext of cmdSendBuf
inline constexpr uint32_t kMaxDeviceEncryptLength = 128;                  // plaintext of cmdUsbEncPcDec

}  // namespace udisk::protocol
