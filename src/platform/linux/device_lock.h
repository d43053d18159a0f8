// SPDX-License-Identifier: Apache-2.0
// The lock of a real device on Linux: an flock on a file under /run/lock,
// named by the device's SCSI target (so /dev/sgN and /dev/sdX of one device,
// and its logical units, share it), taken with a time-out. (A virtual
// device's lock is its device.lock: virtual/directory_lock.h.)
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace udisk::platform::linux_lock {

// Where the locks of real devices live.
inline constexpr char kRunLock[] = "/run/lock";

// Opens `name` in the directory `directory`: never through a symbolic link
// (ELOOP), never waiting (a FIFO planted under the name), and only a regular
// file (EISDIR for a directory, EINVAL for anything else). -1 with errno set.
int openRegular(int directory, const char* name, int flags, mode_t mode = 0600);

// An flock on the file `name` of the directory `directory` (a descriptor the
// lock takes over; -1: there is none, the lock keeps out nothing), opened
// when first taken, never through a symbolic link, made readable by all (any
// user of the device takes it). `where` names the directory in messages.
std::shared_ptr<DeviceLock> fileLock(int directory, std::string where, std::string name, std::string key);

// The lock key of a device node (a block node when `block`, else a
// character node, with its numbers): "scsi-H-C-T" of its SCSI target when
// sysfs (below `sys`) names one, for the node or, for a partition, its disk;
// else "dev-block-M-m" or "dev-char-M-m" of the node itself.
std::string nodeKey(bool block, unsigned major, unsigned minor, const std::string& sys = "/sys");
// The same for the node open as `fd`; empty when it is no device node.
std::string nodeKey(int fd);

// The lock of the device node open as `fd`, a file "udiskapi-KEY.lock" in
// `directory`; null when the node has no key. When the directory is missing
// (a system without /run/lock) the lock keeps out the threads of this
// process only, and says so on the trace.
std::shared_ptr<DeviceLock> nodeLock(int fd, const std::string& directory = kRunLock);

}  // namespace udisk::platform::linux_lock
