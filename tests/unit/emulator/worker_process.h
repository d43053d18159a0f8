// SPDX-License-Identifier: Apache-2.0
// Worker processes on a virtual device (tests/workers/device_worker.cpp):
// started from the test program's own directory, waited for or killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace udisk::test {

class WorkerProcess {
public:
    // Starts the worker with `args`; with `capture` its standard output is
    // read through readLine().
    explicit WorkerProcess(const std::vector<std::string>& args, bool capture = false);
    ~WorkerProcess();  // kills a worker that still runs
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    bool started() const { return started_; }
    // Waits for the end; the exit status, or -1 when it did not exit normally.
    int wait();
    // Whether it still runs (does not wait).
    bool running();
    // Kills it at once (SIGKILL, TerminateProcess) and waits for the end.
    void kill();
    // The next line of its standard output; false at its end.
    bool readLine(std::string& line);

private:
    bool started_ = false;
    bool ended_ = false;
    int status_ = -1;
    intptr_t process_ = 0;         // pid_t or HANDLE
    intptr_t output_ = kNoOutput;  // read end of the captured standard output (a descriptor or HANDLE)
#ifdef _WIN32
    static constexpr intptr_t kNoOutput = 0;
#else
    static constexpr intptr_t kNoOutput = -1;
#endif
    std::string buffered_;
};

}  // namespace udisk::test
