// SPDX-License-Identifier: Apache-2.0
// Terminal and environment helpers of the command-line tool.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

namespace udisk::terminal {

// Reads one line from `in` without its line end (LF, or CR LF), but never
// more than `maximum` + 2 bytes of it: room for a CR and one byte more, so a
// result longer than `maximum` tells a caller the line was too long without
// reading an endless one. Nothing at end of input; a read error sets badbit.
std::optional<std::string> readLine(std::istream& in, size_t maximum);

// Reads one line of secret text (as readLine, at most `maximum` + 2 bytes):
// from the terminal without echo (after printing `prompt` to standard error)
// or, when standard input is not a terminal, the next line of standard
// input. Nothing at end of input. The terminal's echo comes back on every
// way out: the line read, end of input, an error, and a signal that ends
// the program (Ctrl-C, a kill), which is raised again once echo is back.
std::optional<std::string> readSecretLine(const std::string& prompt, size_t maximum);

// Whether standard input is a terminal (where a person can answer).
bool stdinIsTerminal();

// Prints `prompt` to standard error and reads one line (at most `maximum`
// + 2 bytes) of standard input with echo; nothing at end of input.
std::optional<std::string> askLine(const std::string& prompt, size_t maximum);

// The tool's state directory: $XDG_STATE_HOME/udisk (else
// ~/.local/state/udisk); Windows: %LOCALAPPDATA%\udisk.
std::string stateDirectory();

// This process's id and the machine's name, for what the tool leaves behind.
long long processId();
std::string hostName();

// Where the tool keeps its default virtual device:
// Linux: $XDG_STATE_HOME/udisk/virtual-device, else ~/.local/state/udisk/virtual-device;
// Windows: %LOCALAPPDATA%\udisk\virtual-device.
std::string defaultStateDirectory();

// Switches standard input or output to binary mode (no line-end translation
// on Windows; nothing to do elsewhere).
void binaryStdin();
void binaryStdout();

// Overwrites a secret before its memory goes.
void wipe(std::string& secret);

// Whether standard error is a terminal (where progress can be drawn).
bool stderrIsTerminal();

// The width of the terminal the tool writes to, in columns: the terminal's
// own, else $COLUMNS, else 80.
size_t terminalColumns();

// Signals that would end the program while long work runs: SIGINT, SIGTERM
// and SIGHUP (Windows: Ctrl-C, Ctrl-Break and the console window closed).
// After catchEnding() such a signal only records itself and calls `onSignal`
// (may be null; it runs in the signal handler, so it may only do what is
// safe there), so the work can end cleanly. With `secondEnds` the second one
// ends the program as usual; without, every one is caught. A signal the
// program was started to ignore stays ignored. releaseEnding() restores the
// usual handling.
void catchEnding(void (*onSignal)(), bool secondEnds);
void releaseEnding();
// The first signal caught since catchEnding(), 0 for none (SIGINT 2,
// SIGTERM 15, SIGHUP 1; Windows: Ctrl-C and Ctrl-Break count as SIGINT, a
// closed console as SIGHUP).
int endingSignal();
// The exit status that tells a shell the program ended on that signal: 128
// plus its number (130, 143, 129).
inline int endingStatus(int signal) { return 128 + signal; }
// Writes `text` to standard error from a signal handler (no buffering, no locks).
void writeFromHandler(const char* text);

}  // namespace udisk::terminal
