// SPDX-License-Identifier: Apache-2.0
#include "platform/linux/mkfs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace udisk::platform::linux_mkfs {
namespace {

// Tried in this order, so a tool present in two folders runs from the earlier one.
constexpr const char* kProgramFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
// The tools read the label in the locale's character set: UTF-8, as the library's narrow texts.
constexpr const char* kEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", nullptr};
// Checked before each append of at most 512 bytes, so the kept text can pass it slightly: 4095
// bytes held plus a full read gives 4607.
constexpr size_t kDiagnosticsLimit = 4096;

std::string find(const std::string& program) {
    for (const char* folder : kProgramFolders) {
        std::string path = std::string(folder) + "/" + program;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace

std::vector<std::string> command(const Job& job) {
    std::vector<std::string> argv;
    const std::string start = std::to_string(job.startSector);
    if (job.fileSystem == "fat" || job.fileSystem == "fat32") {
        argv = {"mkfs.fat"};
        if (job.fileSystem == "fat32") {
            argv.insert(argv.end(), {"-F", "32"});
        } else if (job.sectors * 512 >= kFat16FromBytes) {
            // The limit is 536870912 bytes, so 1048576 sectors is the first size that gets "-F
            // 16". A smaller "fat" job leaves the choice of FAT width to the tool.
            argv.insert(argv.end(), {"-F", "16"});
        }
        argv.insert(argv.end(), {"-h", start});
        if (!job.label.empty()) argv.insert(argv.end(), {"-n", job.label});
    } else if (job.fileSystem == "ntfs") {
        argv = {"mkfs.ntfs", "--quick"};
        if (job.regularFile) argv.push_back("--force");
        argv.insert(argv.end(), {"-p", start});
        // Heads and sectors per track go together: if either is 0, neither option is passed.
        if (job.heads != 0 && job.sectorsPerTrack != 0) {
            argv.insert(argv.end(), {"-H", std::to_string(job.heads), "-S", std::to_string(job.sectorsPerTrack)});
        }
        if (!job.label.empty()) argv.insert(argv.end(), {"-L", job.label});
    } else {
        return {};
    }
    argv.push_back(job.target);
    return argv;
}

bool run(const std::vector<std::string>& argv, std::string& diagnostics, bool ownProcessGroup) {
    diagnostics.clear();
    if (argv.empty()) {
        diagnostics = "no command";
        return false;
    }
    const std::string program = find(argv[0]);
    if (program.empty()) {
        diagnostics = argv[0] + " not found in /usr/sbin, /sbin, /usr/bin or /bin";
        return false;
    }
    int pipeFds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started tool. The dup2 below makes
    // descriptor 2 without that flag, so only standard error stays connected.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        diagnostics = std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

    std::vector<char*> args;
    // These pointers borrow the strings of `argv`, which must stay unchanged until the spawn
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means the child's own process id becomes its group id.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so the failure text is built
    // from `spawned`.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(),
                                      const_cast<char* const*>(kEnvironment));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        diagnostics = program + ": " + std::strerror(spawned);
        return false;
    }
    char buffer[512];
    // Reads until end of file, which arrives only when no write end is open. The parent's copy was
    // closed above for that reason; left open, this loop would never end.
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit the text is dropped but reading goes on, since a tool blocked on a full
        // pipe would never exit.
        if (diagnostics.size() < kDiagnosticsLimit) diagnostics.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // Waiting comes after the pipe is drained: the other way round, a tool with much to say and
    // this process could wait for each other. It also reaps the child.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            diagnostics += program + ": " + std::strerror(errno);
            return false;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // The tool's own words take precedence; a silent failure gets a text such as
    // "/usr/sbin/mkfs.fat exited with status 1".
    if (diagnostics.empty()) {
        diagnostics = program + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                                   : std::string(" ended by a signal"));
    }
    return false;
}

}  // namespace udisk::platform::linux_mkfs
