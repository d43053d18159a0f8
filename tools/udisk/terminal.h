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

// Ctrl-C while long work runs: after catchInterrupt() the first interrupt
// only sets the flag that interrupted() reports, so the work can end cleanly;
// a second one ends the program as usual. An interrupt the program was
// started to ignore stays ignored. releaseInterrupt() restores the usual
// handling.
void catchInterrupt();
bool interrupted();
void releaseInterrupt();

}  // namespace udisk::terminal
