// SPDX-License-Identifier: Apache-2.0
#include "support/step_link.h"

#include <cstdio>

namespace udisk::test {

// Journals each step before deciding on it, so a refused step also takes up an index. A refusal
// sets the last error and returns false, which keeps the wrapped call after && from running. The
// opener and formatter share one journal, so indexes run on across links: refusing index 1 lets
// the first open pass and fails the step after it.
bool Journal::take(const std::string& step) {
    const size_t index = steps.size();
    steps.push_back(step);
    if (refuse.count(index) == 0) return true;
    platform::services().setLastError(error);
    return false;
}

bool StepLink::execute(platform::ScsiRequest& request) {
    char step[8];
    std::snprintf(step, sizeof step, "cmd %02X", request.cdb[1]);
    return journal_->take(step) && inner_->execute(request);
}

bool StepLink::close() {
    // The wrapped link is closed first, so a refused close does not leave it open.
    const bool closed = inner_->close();
    return journal_->take("close") && closed;
}

bool StepLink::volume(platform::VolumeRequest request) {
    // Indexed by the request's numeric value, so the order must follow the enum.
    static const char* names[] = {"lock", "dismount", "unlock"};
    return journal_->take(names[static_cast<int>(request)]) && inner_->volume(request);
}

void journalSteps(TestServices& os, std::shared_ptr<Journal> journal, bool realFormat) {
    os.opener = [journal](const char* path) -> std::unique_ptr<platform::Link> {
        if (!journal->take("open")) return nullptr;
        std::unique_ptr<platform::Link> inner = platform::systemServices().open(path);
        if (!inner) return nullptr;
        return std::make_unique<StepLink>(std::move(inner), journal);
    };
    os.formatter = [journal, realFormat](const platform::FormatJob& job, const platform::FormatReport& report) {
        if (job.ready) job.ready();
        if (!journal->take("format " + job.fileSystem)) {
            // The failure travels in the reported zero byte; the return value stays true.
            const uint8_t failed = 0;
            report(platform::kFormatDone, 0, &failed);
            return true;
        }
        if (realFormat) {
            platform::FormatJob started = job;
            started.ready = nullptr;  // already called
            return platform::systemServices().format(started, report);
        }
        const uint8_t done = 1;
        report(platform::kFormatDone, 0, &done);
        return true;
    };
}

}  // namespace udisk::test
