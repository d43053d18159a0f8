// SPDX-License-Identifier: Apache-2.0
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace udisk::terminal {

namespace {
std::atomic<int> g_signal{0};
void (*g_onSignal)() = nullptr;
// Records the first signal and tells the work; true when it is the first.
bool record(int signal) {
    int none = 0;
    const bool first = g_signal.compare_exchange_strong(none, signal);
    if (g_onSignal) g_onSignal();
    return first;
}
}  // namespace

int endingSignal() { return g_signal.load(); }

namespace {
size_t columnsFromEnvironment() {
    const char* text = std::getenv("COLUMNS");
    char* end = nullptr;
    const unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
    return text && *end == '\0' && value >= 20 && value <= 1000 ? value : 80;
}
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

std::optional<std::string> askLine(const std::string& prompt, size_t maximum) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    return readLine(std::cin, maximum);
}

void wipe(std::string& secret) {
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

#ifdef _WIN32
void binaryStdin() { _setmode(_fileno(stdin), _O_BINARY); }
void binaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }

namespace {
// The console's input mode while echo is off, for the control handler to put back.
HANDLE g_quietInput = nullptr;
DWORD g_savedMode = 0;
std::atomic<bool> g_quiet{false};

BOOL WINAPI restoreOnControl(DWORD) {
    // Runs in a thread of its own as the program is about to end: echo back
    // on, then the default handler ends the program.
    if (g_quiet.exchange(false)) {
        SetConsoleMode(g_quietInput, g_savedMode);
        std::fputs("\n", stderr);
    }
    return FALSE;
}

// Echo off for as long as it lives.
class QuietConsole {
public:
    QuietConsole(HANDLE input, DWORD mode) {
        g_quietInput = input;
        g_savedMode = mode;
        SetConsoleCtrlHandler(restoreOnControl, TRUE);
        g_quiet = true;
        SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    ~QuietConsole() {
        if (g_quiet.exchange(false)) SetConsoleMode(g_quietInput, g_savedMode);
        SetConsoleCtrlHandler(restoreOnControl, FALSE);
    }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;
};
}  // namespace

std::optional<std::string> readSecretLine(const std::string& prompt, size_t maximum) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return readLine(std::cin, maximum);
    std::optional<std::string> line;
    {
        QuietConsole quiet(input, mode);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        line = readLine(std::cin, maximum);
    }
    std::fputs("\n", stderr);
    return line;
}

bool stdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
size_t columnsOf(HANDLE output) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output, &info)) return 0;
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}
}  // namespace

size_t terminalColumns() {
    for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (const size_t columns = columnsOf(GetStdHandle(stream)); columns > 0) return columns;
    }
    return columnsFromEnvironment();
}

namespace {
bool g_secondEnds = false;
constexpr int kInterrupt = 2, kHangUp = 1;  // SIGINT, SIGHUP

// Set when the work is over: a closed console ends the process as soon as
// the handler returns, so the handler waits for it (the system allows 5 s).
HANDLE g_workDone = nullptr;
constexpr DWORD kCloseWait = 4500;

BOOL WINAPI onConsoleControl(DWORD event) {
    int signal = 0;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) signal = kInterrupt;
    if (event == CTRL_CLOSE_EVENT) signal = kHangUp;
    if (signal == 0) return FALSE;
    const bool first = record(signal);
    if (event == CTRL_CLOSE_EVENT && g_workDone) WaitForSingleObject(g_workDone, kCloseWait);
    // With secondEnds the second one goes on to the default handler, which ends the program.
    return first || !g_secondEnds ? TRUE : FALSE;
}
}  // namespace

void catchEnding(void (*onSignal)(), bool secondEnds) {
    g_signal = 0;
    g_onSignal = onSignal;
    g_secondEnds = secondEnds;
    if (!g_workDone) g_workDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (g_workDone) ResetEvent(g_workDone);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}
void releaseEnding() {
    if (g_workDone) SetEvent(g_workDone);
    SetConsoleCtrlHandler(onConsoleControl, FALSE);
    g_onSignal = nullptr;
}

void writeFromHandler(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

std::string stateDirectory() {
    const char* base = std::getenv("LOCALAPPDATA");
    std::string root = base && *base ? base : ".";
    return root + "\\udisk";
}

std::string defaultStateDirectory() { return stateDirectory() + "\\virtual-device"; }

long long processId() { return static_cast<long long>(GetCurrentProcessId()); }

std::string hostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}
#else
void binaryStdin() {}
void binaryStdout() {}

namespace {
// The terminal's settings while echo is off, for a signal handler to put back.
termios g_savedTerminal{};
volatile sig_atomic_t g_quiet = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreOnSignal(int signal) {
    // Only async-signal-safe calls: echo back on, a line end after the
    // prompt, then the signal again with its default action.
    if (g_quiet) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_quiet = 0;
        const ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
        (void)ignored;
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Echo off for as long as it lives; the signals that end the program put
// it back on first.
class QuietTerminal {
public:
    explicit QuietTerminal(const termios& saved) {
        g_savedTerminal = saved;
        struct sigaction handler {};
        handler.sa_handler = restoreOnSignal;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction& previous = previous_[i];
            // A signal the program was started to ignore stays ignored.
            installed_[i] = sigaction(kEndingSignals[i], nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN &&
                            sigaction(kEndingSignals[i], &handler, nullptr) == 0;
        }
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_quiet = 1;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~QuietTerminal() {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_quiet = 0;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (installed_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

private:
    struct sigaction previous_[std::size(kEndingSignals)]{};
    bool installed_[std::size(kEndingSignals)] = {};
};
}  // namespace

std::optional<std::string> readSecretLine(const std::string& prompt, size_t maximum) {
    termios saved{};
    if (!::isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return readLine(std::cin, maximum);
    std::optional<std::string> line;
    {
        // Echo off before the prompt shows, so nothing typed after it is echoed or lost.
        QuietTerminal quiet(saved);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        line = readLine(std::cin, maximum);
    }
    std::fputs("\n", stderr);
    return line;
}

bool stdinIsTerminal() { return ::isatty(STDIN_FILENO) != 0; }

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

size_t terminalColumns() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        winsize size{};
        if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    }
    return columnsFromEnvironment();
}

namespace {
constexpr int kCaught[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kCaught)]{};
bool g_caught[std::size(kCaught)] = {};
void onEnding(int signal) {
    const int saved = errno;  // the interrupted code's errno stays as it was
    record(signal);
    errno = saved;
}
}  // namespace

void catchEnding(void (*onSignal)(), bool secondEnds) {
    g_signal = 0;
    g_onSignal = onSignal;
    struct sigaction catcher {};
    catcher.sa_handler = onEnding;
    sigemptyset(&catcher.sa_mask);
    for (int signal : kCaught) sigaddset(&catcher.sa_mask, signal);
    catcher.sa_flags = SA_RESTART | (secondEnds ? SA_RESETHAND : 0);
    for (size_t i = 0; i < std::size(kCaught); ++i) {
        struct sigaction current {};
        // A signal the program was started to ignore stays ignored.
        g_caught[i] = sigaction(kCaught[i], nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
                      sigaction(kCaught[i], &catcher, &g_previous[i]) == 0;
    }
}

void releaseEnding() {
    for (size_t i = 0; i < std::size(kCaught); ++i) {
        if (g_caught[i]) sigaction(kCaught[i], &g_previous[i], nullptr);
        g_caught[i] = false;
    }
    g_onSignal = nullptr;
}

void writeFromHandler(const char* text) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

std::string stateDirectory() {
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/udisk";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/state/udisk";
}

std::string defaultStateDirectory() { return stateDirectory() + "/virtual-device"; }

long long processId() { return static_cast<long long>(::getpid()); }

std::string hostName() {
    char name[256] = {};
    return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}
#endif

}  // namespace udisk::terminal
