// SPDX-License-Identifier: Apache-2.0
// The claim of a device: taken once for an operation of several requests
// (nested claims and other handles of the device within it take nothing
// more), waited for by other threads, refused after its time-out, and let
// go on every path.
#include <gmock/gmock.h>

#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include "access/access.h"
#include "common/unicode.h"
#include "device/identity.h"
#include "hidden/hidden_io.h"
#include "partition/iso_write.h"
#include "support/fixtures.h"
#include "transport/claim.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A device's lock as the link gives it: records what is asked of it and,
// while `busy`, stays taken by someone else.
struct FakeLock : platform::DeviceLock {
    explicit FakeLock(std::string k) : name(std::move(k)) {}
    const std::string& key() const override { return name; }
    bool acquire(uint32_t milliseconds) override {
        // Only whether waiting was allowed is recorded, not for how long: a time-out of 0 gives
        // "acquire 0", and a larger one gives "acquire 1". The tests therefore do not depend on
        // the length of the default time-out.
        events.push_back("acquire " + std::to_string(milliseconds > 0 ? 1 : 0));
        if (!busy) return true;
        platform::Services& os = platform::services();
        // A failed acquire leaves its reason in the last error, as a system lock would. The
        // claim's trace line is built from that error, and the tests compare it with the
        // platform's own time-out text.
        os.setLastError(os.timedOutError());
        return false;
    }
    void release() override { events.push_back("release"); }

    std::string name;
    bool busy = false;
    std::vector<std::string> events;
};

class LockedLink : public ScriptedLink {
public:
    LockedLink(std::shared_ptr<Record> record, std::shared_ptr<FakeLock> lock)
        : ScriptedLink(std::move(record)), lock_(std::move(lock)) {}
    // Each call hands out the same lock object, the one the test keeps in `Opened::lock`, so what
    // the claim does to it shows up in `events`.
    std::shared_ptr<platform::DeviceLock> deviceLock() override { return lock_; }

private:
    std::shared_ptr<FakeLock> lock_;
};

class ClaimTest : public CoreTest {
protected:
    struct Opened {
        DeviceHandle handle;
        std::shared_ptr<ScriptedLink::Record> record;
        std::shared_ptr<FakeLock> lock;
    };
    // A handle on the device `key`; each handle has a lock object of its own, as each open has.
    Opened open(const std::string& key = "device-1") {
        Opened o;
        o.record = std::make_shared<ScriptedLink::Record>();
        o.lock = std::make_shared<FakeLock>(key);
        // The link moves into the transport, while its record and lock are shared with the
        // returned `Opened`. A test can thus script and inspect them although it no longer has the
        // link.
        o.handle = transport::registerLink(std::make_unique<LockedLink>(o.record, o.lock));
        opened_.push_back(o.handle);
        return o;
    }
    void TearDown() override {
        for (DeviceHandle h : opened_) transport::closeDevice(h);
    }
    static int present(DeviceHandle h, const char* password) {
        // A null password goes in with a length of 8, because strlen must not be given null. It is
        // then the pointer, not a zero length, that the argument check has to catch.
        return access::presentPassword(access::Role::HideRW, h, reinterpret_cast<const unsigned char*>(password),
                                       password ? static_cast<int>(std::strlen(password)) : 8);
    }
    std::string timedOut() { return unicode::wideToUtf8(os.errorText(os.timedOutError())); }

private:
    std::vector<DeviceHandle> opened_;
};

TEST_F(ClaimTest, AnOperationClaimsItsDeviceOnceForAllItsRequests) {
    Opened dev = open();
    // The status query, 0x26, gets a four-byte answer; other requests succeed with no data.
    dev.record->fallback = [](const Sent& s) { return s.sub() == 0x26 ? Reply{{0x55, 5, 0, 0}} : Reply{}; };
    ASSERT_EQ(present(dev.handle, "hiderw12"), 0);
    ASSERT_EQ(dev.record->sent.size(), 2u);  // the password, its status
    // Two requests went out but the lock was taken once, so one claim spans both. Were each
    // request to claim for itself, another holder could get in between the password and its
    // status.
    EXPECT_THAT(dev.lock->events, ElementsAre("acquire 1", "release"));
    // A single request claims the device for itself.
    dev.lock->events.clear();
    unsigned char id[8];
    ASSERT_EQ(device::getChipid(dev.handle, id), 0);
    EXPECT_THAT(dev.lock->events, ElementsAre("acquire 1", "release"));
}

TEST_F(ClaimTest, ClaimsNestAndBelongToTheDeviceNotTheHandle) {
    // `first` and `second` share the default key but have separate lock objects, so only a
    // comparison by key can tell that they are one device. `other` differs in its key.
    Opened first = open(), second = open(), other = open("device-2");
    {
        const transport::Claim outer(first.handle);
        ASSERT_TRUE(outer.held());
        unsigned char id[8];
        ASSERT_EQ(device::getChipid(first.handle, id), 0);   // nested: takes nothing more
        ASSERT_EQ(device::getChipid(second.handle, id), 0);  // another handle of the device: the same claim
        ASSERT_EQ(device::getChipid(other.handle, id), 0);   // another device: a claim of its own
        EXPECT_THAT(first.lock->events, ElementsAre("acquire 1"));
        EXPECT_THAT(second.lock->events, IsEmpty());
        EXPECT_THAT(other.lock->events, ElementsAre("acquire 1", "release"));
    }
    EXPECT_THAT(first.lock->events, ElementsAre("acquire 1", "release"));
    // An untouched lock on `second` would also be seen if its request had never gone out. The one
    // request on record rules that out.
    EXPECT_EQ(second.record->sent.size(), 1u);
}

TEST_F(ClaimTest, AnotherThreadWaitsForTheClaimAndGetsItWhenItIsLetGo) {
    Opened mine = open(), theirs = open();
    // Two promises put the threads in a fixed order without sleeping: `claimed` fires once the
    // holder has made its claim, and `letGo` keeps it inside until this thread has tried and
    // failed.
    std::promise<void> claimed, letGo;
    std::thread holder([&] {
        // The claim ends with the lambda, after `letGo`, so the join below also guarantees that it
        // has been given back.
        const transport::Claim claim(theirs.handle);
        claimed.set_value();
        letGo.get_future().wait();
    });
    claimed.get_future().wait();
    {
        // The holder cannot let go before `letGo` is set further down, so a longer time-out would
        // only delay the same refusal.
        const transport::Claim waited(mine.handle, 0);
        EXPECT_FALSE(waited.held());
    }
    EXPECT_THAT(lines(), ElementsAre("device claim failed with error " + std::to_string(os.timedOutError()) + ": " +
                                     timedOut()));
    EXPECT_THAT(mine.lock->events, IsEmpty());  // the other thread's claim was never the system's to refuse
    letGo.set_value();
    holder.join();
    // The holder has been joined, so the device is free and a time-out of 0 is enough.
    const transport::Claim granted(mine.handle, 0);
    EXPECT_TRUE(granted.held());
    EXPECT_THAT(mine.lock->events, ElementsAre("acquire 0"));
}

TEST_F(ClaimTest, ADeviceHeldByAnotherProcessFailsTheCommandBeforeItSendsAnything) {
    Opened dev = open();
    dev.lock->busy = true;
    unsigned char id[8];
    EXPECT_EQ(device::getChipid(dev.handle, id), UDISK_E_TRANSFER);
    EXPECT_EQ(present(dev.handle, "hiderw12"), UDISK_E_TRANSFER);
    EXPECT_THAT(dev.record->sent, IsEmpty());
    const std::string refused =
        "device claim failed with error " + std::to_string(os.timedOutError()) + ": " + timedOut();
    // The refused claim traces one line in each command. cmdGetChipid adds a failure line of its
    // own after it, while presenting the password adds none, which makes three lines for two
    // commands.
    EXPECT_THAT(lines(), ElementsAre(refused, "cmdGetChipid IO_in_d failed\r\n", refused));
    // Argument checks still come first.
    traces.clear();
    // The lock is still busy here. Getting the argument and handle errors instead of
    // UDISK_E_TRANSFER shows that these checks run before the claim is tried.
    EXPECT_EQ(present(dev.handle, nullptr), UDISK_E_ARGUMENT);
    EXPECT_EQ(present(UDISK_INVALID_HANDLE, "x"), UDISK_E_HANDLE);
    EXPECT_THAT(lines(), ElementsAre("key is NULL\r\n", "INVALID device HANDLE \r\n"));
}

TEST_F(ClaimTest, TheClaimIsLetGoOnEveryPath) {
    Opened dev = open();
    struct Case {
        const char* what;
        std::function<void(DeviceHandle)> run;
    };
    const Case cases[] = {
        {"status query refused",
         [&](DeviceHandle h) {
             // The password request succeeds and only the status query after it fails, so the
             // operation breaks off halfway with the claim already held.
             dev.record->fallback = [](const Sent& s) { return s.sub() == 0x26 ? Reply{{}, 2} : Reply{}; };
             EXPECT_EQ(present(h, "hiderw12"), UDISK_E_TRANSFER);
         }},
        {"every attempt of a transfer failed",
         [&](DeviceHandle h) {
             // The write may be sent several times before it gives up, yet the expected events
             // allow only one acquire: the claim is kept across the retries.
             dev.record->fallback = [](const Sent&) { return Reply{{}, 2}; };
             unsigned char sector[512] = {};
             EXPECT_EQ(hidden::hiddenPartWr(h, 0, sector, sizeof sector), UDISK_E_TRANSFER);
         }},
        {"image file missing",
         [&](DeviceHandle h) {
             dev.record->fallback = [](const Sent&) { return Reply{{0x03}}; };
             // The requests are answered and the path does not exist, so the operation ends on a
             // host-side error and not on a transfer. The device has been claimed by then, as the
             // events checked below show.
             EXPECT_EQ(partition::writeRestoreIso(h, "/nowhere/image.iso", nullptr, 0), UDISK_E_IMAGE_FILE);
         }},
        {"a handler of the host that throws",
         [&](DeviceHandle h) {
             // The exception leaves from inside the request, past any ordinary return, so the
             // release has to happen while the stack unwinds.
             dev.record->fallback = [](const Sent&) -> Reply { throw std::runtime_error("host failure"); };
             unsigned char id[8];
             EXPECT_THROW(device::getChipid(h, id), std::runtime_error);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The `again` claim of the previous pass left its own acquire and release in the list, and
        // they would be counted against this case.
        dev.lock->events.clear();
        c.run(dev.handle);
        EXPECT_THAT(dev.lock->events, ElementsAre("acquire 1", "release"));
        const transport::Claim again(dev.handle, 0);
        EXPECT_TRUE(again.held());
    }
}

}  // namespace
}  // namespace udisk::test
