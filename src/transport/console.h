// SPDX-License-Identifier: Apache-2.0
// The library's console: the lines some commands print on standard output
// and standard error, the "pause" after some failures and the re-read of an
// identity. By default they go to the process's console through the
// platform's services; once a host installs a console receiver
// (UdiskSetConsoleReceiver) they all go to it instead and the console is
// never touched.
#pragma once

#include <cstddef>
#include <string_view>

#include "udiskapi.h"

namespace udisk::console {

// Names the export running on this thread for as long as it lives, so that
// each console line reaches the receiver with the export that printed it.
class ExportScope {
public:
    explicit ExportScope(const char* exportName);
    ~ExportScope();
    ExportScope(const ExportScope&) = delete;
    ExportScope& operator=(const ExportScope&) = delete;

private:
    const char* previous_;
};

// Text for standard output (narrow: the system's default code page) or in wide characters.
void out(std::string_view text);
void outWide(std::wstring_view text);
// Text for standard error.
void err(std::string_view text);
// The command interpreter's "pause": a wait for a key where a console is attached.
void pause();
// Shows `prompt` and reads one word of at most `capacity` - 1 bytes into
// `word` (terminated). False when none comes (end of input).
bool readWord(std::wstring_view prompt, char* word, size_t capacity);

// Installs the receiver (null: the console again) and returns the previous
// one. Waits for a call of the receiver in progress.
ConsoleReceiver setReceiver(ConsoleReceiver receiver);

}  // namespace udisk::console
