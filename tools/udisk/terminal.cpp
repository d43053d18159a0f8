#include "terminal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace udisk::terminal {

namespace {
std::atomic<bool> g_interrupted{false};
}  // namespace

std::optional<std::string> readLine(std::istream& in, size_t maximum) {
    std::string line;
    line.reserve(maximum + 2);  // one buffer: a secret leaves no copies in freed memory
    bool extracted = false;
    while (line.size() < maximum + 2) {
        const std::istream::int_type c = in.get();
        if (c == std::istream::traits_type::eof()) break;
        extracted = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    if (!extracted) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

#ifdef _WIN32
void binaryStdin() { _setmode(_fileno(stdin), _O_BINARY); }
void binaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

std::optional<std::string> readSecretLine(const std::string& prompt, size_t maximum) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return readLine(std::cin, maximum);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    std::optional<std::string> line = readLine(std::cin, maximum);
    SetConsoleMode(input, mode);
    std::fputs("\n", stderr);
    return line;
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second interrupt goes on to the default handler, which ends the program.
    return g_interrupted.exchange(true) ? FALSE : TRUE;
}
}  // namespace

void catchInterrupt() {
    g_interrupted = false;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
bool interrupted() { return g_interrupted.load(); }
void releaseInterrupt() { SetConsoleCtrlHandler(onConsoleControl, FALSE); }

std::string defaultStateDirectory() {
    const char* base = std::getenv("LOCALAPPDATA");
    std::string root = base && *base ? base : ".";
    return root + "\\udisk\\virtual-device";
}
#else
void binaryStdin() {}
void binaryStdout() {}

std::optional<std::string> readSecretLine(const std::string& prompt, size_t maximum) {
    if (!::isatty(STDIN_FILENO)) return readLine(std::cin, maximum);
    termios saved{};
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::optional<std::string> line = readLine(std::cin, maximum);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
    return line;
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

namespace {
struct sigaction g_previous {};
bool g_caught = false;
void onInterrupt(int) { g_interrupted = true; }
}  // namespace

void catchInterrupt() {
    g_interrupted = false;
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
    struct sigaction catcher {};
    catcher.sa_handler = onInterrupt;
    sigemptyset(&catcher.sa_mask);
    catcher.sa_flags = SA_RESETHAND | SA_RESTART;  // the second interrupt ends the program
    g_caught = sigaction(SIGINT, &catcher, &g_previous) == 0;
}
bool interrupted() { return g_interrupted.load(); }
void releaseInterrupt() {
    if (g_caught) sigaction(SIGINT, &g_previous, nullptr);
    g_caught = false;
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
