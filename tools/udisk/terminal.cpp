#include "terminal.h"

#include <atomic>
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
    struct sigaction previous_[std::size(kEndingSignals)] {};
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
