// SPDX-License-Identifier: Apache-2.0
#include "unit/emulator/worker_process.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a helper program from the test program's own directory and lets a test poll it, wait for
// it, kill it or read its output line by line, with one path for Windows and one for POSIX. The
// constructor leaves a process id or handle and, with capture, the read end of a pipe. Waiting,
// polling and killing share ended_ and status_: once the end is recorded there, the system is not
// asked about the process again. Much captured output has to be read before wait(), because a
// worker blocks while the pipe is full.
extern char** environ;
#endif

namespace udisk::test {
namespace {

// The worker lies beside the test program.
std::filesystem::path workerPath() {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / "udisk_device_worker.exe";
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "udisk_device_worker";
#endif
}

#ifdef _WIN32
// One argument of a command line as CommandLineToArgvW splits it.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special just before a quote: there the run is doubled and one more
        // escapes the quote, so a\"b becomes a\\\"b. In front of other characters the run is
        // copied unchanged.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote comes next, so a trailing run is doubled as well; a single backslash would
    // escape that quote and join the next argument to this one.
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}
#endif

}  // namespace

WorkerProcess::WorkerProcess(const std::vector<std::string>& args, bool capture) {
    const std::filesystem::path program = workerPath();
#ifdef _WIN32
    std::wstring line = quoted(program.wstring());
    for (const std::string& arg : args) line += L" " + quoted(std::filesystem::path(arg).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (capture && CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. Handles
    // are inherited just when a pipe was made.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, writeEnd != nullptr, 0, nullptr, nullptr,
                       &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = reinterpret_cast<intptr_t>(info.hProcess);
        started_ = true;
    }
    // While the parent holds a write end, the pipe does not end with the worker, and readLine()
    // would block instead of returning false.
    if (writeEnd) CloseHandle(writeEnd);
    output_ = reinterpret_cast<intptr_t>(readEnd);
#else
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // The pointers are taken once argv is complete, since growing it could move the strings.
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture && ::pipe(pipeFds) == 0) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    }
    pid_t pid = 0;
    started_ = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    process_ = pid;
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    output_ = pipeFds[0];
#endif
}

WorkerProcess::~WorkerProcess() {
    // Killing comes before the handles are closed, because it still uses process_.
    if (started_ && !ended_) kill();
#ifdef _WIN32
    if (process_) CloseHandle(reinterpret_cast<HANDLE>(process_));
    if (output_) CloseHandle(reinterpret_cast<HANDLE>(output_));
#else
    if (output_ >= 0) ::close(output_);
#endif
}

int WorkerProcess::wait() {
    if (!started_ || ended_) return status_;
#ifdef _WIN32
    HANDLE process = reinterpret_cast<HANDLE>(process_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    status_ = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
#else
    int status = 0;
    // A signal can interrupt the wait; status would then still hold its initial 0 and pass for an
    // exit with 0.
    while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    ended_ = true;
    return status_;
}

bool WorkerProcess::running() {
    if (!started_ || ended_) return false;
#ifdef _WIN32
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_TIMEOUT) return true;
#else
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(process_), &status, WNOHANG);
    if (done == 0) return true;
    if (done > 0) {
        // This call has already collected the child, so its status must be kept now; a later
        // waitpid could not deliver it.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ended_ = true;
        return false;
    }
#endif
    wait();
    return false;
}

void WorkerProcess::kill() {
    if (!started_ || ended_) return;
#ifdef _WIN32
    // The 9 becomes the exit code.
    TerminateProcess(reinterpret_cast<HANDLE>(process_), 9);
#else
    ::kill(static_cast<pid_t>(process_), SIGKILL);
#endif
    wait();
}

bool WorkerProcess::readLine(std::string& line) {
    for (;;) {
        // Bytes behind the newline stay for the next call: of "a\nb", "a" is returned and "b"
        // waits. Text that no newline follows is not returned.
        if (size_t end = buffered_.find('\n'); end != std::string::npos) {
            line = buffered_.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            buffered_.erase(0, end + 1);
            return true;
        }
        char chunk[256];
#ifdef _WIN32
        DWORD n = 0;
        if (!output_ || !ReadFile(reinterpret_cast<HANDLE>(output_), chunk, sizeof chunk, &n, nullptr) || n == 0) {
            return false;
        }
#else
        const ssize_t n = output_ >= 0 ? ::read(output_, chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
#endif
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace udisk::test
