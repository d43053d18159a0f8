// SPDX-License-Identifier: Apache-2.0
// A link that wraps another and records every step a flow takes (each open,
// device command, disk and volume request, close and format) in one journal
// across all the links the flow opens, refusing the steps chosen by index.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_services.h"

namespace udisk::test {

struct Journal {
    std::vector<std::string> steps;  // "open", "cmd 0D", "flush", "update", "lock", "write", "format fat", ...
    std::set<size_t> refuse;         // indexes into `steps` of the steps to refuse
    uint32_t error = 5;              // the system error of a refused step

    // Records the step; false when it is to be refused (the last error is then set).
    bool take(const std::string& step);
};

class StepLink : public platform::Link {
public:
    StepLink(std::unique_ptr<platform::Link> inner, std::shared_ptr<Journal> journal)
        : inner_(std::move(inner)), journal_(std::move(journal)) {}

    bool execute(platform::ScsiRequest& request) override;
    bool flush() override { return journal_->take("flush") && inner_->flush(); }
    bool disk(platform::DiskRequest request) override { return journal_->take("update") && inner_->disk(request); }
    bool close() override;
    uint32_t sleepLength(uint32_t milliseconds) override { return inner_->sleepLength(milliseconds); }
    std::shared_ptr<platform::DeviceLock> deviceLock() override { return inner_->deviceLock(); }
    bool volume(platform::VolumeRequest request) override;
    bool write(const uint8_t* data, uint32_t length) override {
        return journal_->take("write") && inner_->write(data, length);
    }
    bool geometry(platform::DiskGeometry& out) override { return journal_->take("geometry") && inner_->geometry(out); }
    bool diskLength(uint64_t& bytes) override { return journal_->take("length") && inner_->diskLength(bytes); }
    bool setLayout(const platform::PartitionLayout& layout) override {
        return journal_->take("layout") && inner_->setLayout(layout);
    }

private:
    std::unique_ptr<platform::Link> inner_;
    std::shared_ptr<Journal> journal_;
};

// Routes the test services' opens through step links over the system's own
// links, and their formats through the journal: a refused format reports
// failure; otherwise `realFormat` decides whether the real service formats
// (else the format reports success at once).
void journalSteps(TestServices& os, std::shared_ptr<Journal> journal, bool realFormat);

}  // namespace udisk::test
