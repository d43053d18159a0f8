// SPDX-License-Identifier: Apache-2.0
#include "unit/platform/linux/volume_check.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <sstream>
#include <vector>

namespace udisk::test {

// Runs the system's partition and file system tools and turns their text output into values that a
// test can compare. sfdiskDump, blkid and checkFileSystem each build one command line, pass the
// path through shellQuoted because a shell parses it, and read the result of runTool. missingTools
// searches the same four folders that runTool puts in PATH. extract runs no tool: it copies a byte
// range of one file into a file of its own.
ToolRun runTool(const std::string& commandLine) {
    ToolRun run;
    // The fixed locale keeps the output in the wording that the parsers match. The assignments
    // cover only the first command of a pipeline or list, so commandLine should be a single
    // command.
    const std::string line = "PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 " + commandLine + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A tool ended by a signal has no exit code and gives -1, so it cannot pass for success.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, a quote
    // added and the string reopened: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string missingTools() {
    std::string missing;
    for (const char* tool : {"sfdisk", "blkid", "fsck.fat", "ntfsinfo", "mkfs.fat", "mkfs.ntfs"}) {
        bool found = false;
        for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
            found |= ::access((std::string(folder) + tool).c_str(), X_OK) == 0;
        }
        if (!found) missing += std::string(missing.empty() ? "" : ", ") + tool;
    }
    return missing;
}

// Fills dump without clearing it first, so entries from an earlier call would remain.
bool sfdiskDump(const std::string& disk, Dump& dump) {
    const ToolRun run = runTool("sfdisk --dump " + shellQuoted(disk));
    if (run.status != 0) return false;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("label: ", 0) == 0) dump.label = line.substr(7);
        // Only an id written in hex is taken; the prefix is 12 characters long, so substr(12)
        // starts just after 0x.
        if (line.rfind("label-id: 0x", 0) == 0)
            dump.labelId = static_cast<uint32_t>(std::stoul(line.substr(12), nullptr, 16));
        // "<device><number> : start=  128, size=  130944, type=7"
        const size_t colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        // Walks back from the colon over the partition number: "/tmp/a.img2 : start=" gives key 2.
        size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
        unsigned long long start = 0, size = 0;
        char type[16] = {};
        // All three fields must match, otherwise the line is skipped. A space in the format
        // matches any run of blanks, including none.
        if (digits == colon || std::sscanf(line.c_str() + colon, " : start= %llu, size= %llu, type=%15[0-9A-Za-z]",
                                           &start, &size, type) != 3) {
            continue;
        }
        dump.partitions[std::stoi(line.substr(digits, colon - digits))] = {start, size, type};
    }
    return true;
}

std::map<std::string, std::string> blkid(const std::string& target) {
    std::map<std::string, std::string> values;
    const ToolRun run = runTool("blkid -p -o export " + shellQuoted(target));
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The export format escapes unsafe characters with a backslash.
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            // Drops the backslash and keeps the character after it; a lone backslash at the end of
            // the line stays.
            if (line[i] == '\\' && i + 1 < line.size()) ++i;
            value += line[i];
        }
        values[line.substr(0, eq)] = value;
    }
    // The export format shows bytes above 0x7F in its own notation; the label as it is.
    if (values.count("LABEL")) {
        std::string label = runTool("blkid -p -o value -s LABEL " + shellQuoted(target)).output;
        while (!label.empty() && label.back() == '\n') label.pop_back();
        values["LABEL"] = label;
    }
    return values;
}

bool extract(const std::string& from, uint64_t offset, uint64_t length, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    // Setting the full length first lets the loop skip blocks of zeros: the holes read back as
    // zeros.
    bool ok = in >= 0 && out >= 0 && ::ftruncate(out, static_cast<off_t>(length)) == 0;
    std::vector<char> buffer(1 << 20);
    for (uint64_t at = 0; ok && at < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
        const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(offset + at));
        // Reaching the end of the source before length bytes counts as failure, and the partial
        // output stays on disk.
        if (n <= 0) {
            ok = false;
            break;
        }
        bool zero = true;
        for (ssize_t i = 0; i < n && zero; ++i) zero = buffer[static_cast<size_t>(i)] == 0;
        if (!zero) ok = ::pwrite(out, buffer.data(), static_cast<size_t>(n), static_cast<off_t>(at)) == n;
        // Advances by what was read, so a short read is continued from where it stopped.
        at += static_cast<uint64_t>(n);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return ok;
}

// Returns an empty string on success, otherwise the tool's name and output. The label is compared
// for NTFS only.
std::string checkFileSystem(const std::string& target, const std::string& fileSystem, const std::string& label) {
    if (fileSystem == "ntfs") {
        const ToolRun run = runTool("ntfsinfo -m " + shellQuoted(target));
        if (run.status != 0) return "ntfsinfo: " + run.output;
        // The newline ends the match, so label DATA does not accept a volume named DATA2.
        if (run.output.find("Volume Name: " + label + "\n") == std::string::npos) {
            return "ntfsinfo does not name the label: " + run.output;
        }
        return {};
    }
    const ToolRun run = runTool("fsck.fat -n " + shellQuoted(target));
    return run.status == 0 ? std::string() : "fsck.fat: " + run.output;
}

}  // namespace udisk::test
