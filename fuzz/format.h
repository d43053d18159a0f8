// SPDX-License-Identifier: Apache-2.0
// Layout of a fuzz input. The input is one stream read front to back:
//
//   per command: a selector byte (an export's ordinal; other values pick an
//   export by position), a flags byte, then the arguments its driver takes;
//   while the command runs, each device request takes a control byte and
//   what it announces, and each console read, open, close, flush and disk
//   request takes its own bytes.
//
// At most kMaxCommands commands run; an exhausted input reads as zeros
// (requests succeed with zero answers).
#pragma once

#include <cstddef>
#include <cstdint>

namespace udisk::fuzz::format {

constexpr size_t kMaxCommands = 8;

// Flags byte of a command.
constexpr uint8_t kHandleBits = 0x03;  // which handle the command gets:
constexpr uint8_t kHandleInvalid = 2;  //   the invalid-handle value,
constexpr uint8_t kHandleUnknown = 3;  //   a value never issued; else the session's device
constexpr int kNullShift = 2;          // bit 2 + i: the driver's pointer argument i is null

// Control byte of a device request.
constexpr uint8_t kRefuse = 0x01;      // the system refuses it: an error code byte follows
constexpr uint8_t kStatus = 0x02;      // a SCSI status byte follows
constexpr uint8_t kBuilt = 0x04;       // the SM2 peer builds the answer from the values that follow
constexpr int kChangeShift = 3;        // bits 3-4: byte changes of the answer, each a
constexpr uint8_t kChangeBits = 0x03;  //   16-bit position (modulo the length) and an XOR mask
// Without kBuilt (or for a request the peer does not answer) the answer's
// bytes follow the control byte's announcements, one input byte each.

// Open, close, flush and disk requests: one byte; bit 0 makes it fail.
constexpr uint8_t kFail = 0x01;
// The volume requests of the volume flows take the same byte; with kFail,
// kWrongDisk makes a failed write report the wrong-disk error (the flows
// retry on it). The geometry then takes a 32-bit cylinder count, heads and
// sectors-per-track bytes and a sector-size byte (512 << its low 2 bits);
// the disk's length a 32-bit count of 512-byte sectors.
constexpr uint8_t kWrongDisk = 0x02;
// The format service: one byte; kFail means no format service, else
// kFormatProgress adds a progress report and bit 2 is the completion
// report's verdict.
constexpr uint8_t kFormatProgress = 0x02;
constexpr uint8_t kFormatSucceeded = 0x04;

// A console read: bit 7 ends the console input; else bits 0-5 give the
// word's length and its characters follow.
constexpr uint8_t kEndOfConsole = 0x80;
constexpr uint8_t kWordLengthBits = 0x3F;

}  // namespace udisk::fuzz::format
