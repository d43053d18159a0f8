/*
 * Reads lines and secrets from standard input, wipes secrets from memory and picks the default
 * directory of the virtual device's state. Each system has its own half behind the same functions.
 * Both secret readers prompt on standard error, with echo off around the shared readLine(), and
 * skip all that when input is not a terminal.
 */
#include "platform/terminal/terminal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

namespace udisk::terminal {
namespace {

std::optional<std::string> readLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    // A line ending in CR LF still carries its CR here when the stream does no translation.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

void wipe(std::string& secret) {
    // Through a volatile pointer the compiler must keep these writes, though clear() follows.
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

#ifdef _WIN32
void binaryStdin() { _setmode(_fileno(stdin), _O_BINARY); }
void binaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

std::optional<std::string> readSecretLine(const std::string& prompt) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // Fails for a pipe or a file, which has no echo to turn off.
    if (!GetConsoleMode(input, &mode)) return readLine();
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::optional<std::string> line = readLine();
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
    return line;
}

std::string defaultStateDirectory() {
    const char* base = std::getenv("LOCALAPPDATA");
    std::string root = base && *base ? base : ".";
    return root + "\\udisk\\virtual-device";
}
#else
void binaryStdin() {}
void binaryStdout() {}

std::optional<std::string> readSecretLine(const std::string& prompt) {
    if (!::isatty(STDIN_FILENO)) return readLine();
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    // TCSAFLUSH also drops input typed before the prompt, so it cannot become part of the secret.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::optional<std::string> line = readLine();
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return line;
}

std::string defaultStateDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
        return std::string(state) + "/udisk/virtual-device";
    }
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/udisk/virtual-device";
}
#endif

}  // namespace udisk::terminal
