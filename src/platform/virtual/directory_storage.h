// The files of a virtual device in a directory of the file system:
// device.json (the state), device.lock (the lock all handles take, with the
// generation of the last save), the image files and the transcript. One
// implementation per system (linux/, win32/).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "emulator/storage.h"

namespace udisk::platform {

// Opens the device directory `directory`, creating it (private to its owner)
// when it is missing. Adds a line to `warnings` for the directory and for
// each of its files that other users may read. Null with `error` set when
// the directory or its lock file cannot be opened.
std::unique_ptr<emulator::Storage> openDirectoryStorage(const std::string& directory,
                                                        std::vector<std::string>& warnings,
                                                        emulator::StorageError& error);

}  // namespace udisk::platform
