// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>

#include <functional>

#include "hidden/counters.h"
#include "support/fixtures.h"
#include "transport/transfer.h"

namespace udisk::test {
namespace {

using ::testing::ElementsAre;

// Tests the counter calls of the hidden module at two levels. On a scripted device, the tests
// queue answers and then compare return codes, trace lines and the recorded requests byte by byte.
// On a virtual device that keeps its own counters, they check values across slots, a reopening,
// both ends of the number range and damaged state. Traces and recorded requests pile up within a
// test, so loops that compare them per case clear them first.
class CountersTest : public ScriptedDeviceTest {};

// Every export with a slot, and whether it takes a value pointer.
struct CounterCall {
    const char* name;
    std::function<int(DeviceHandle, unsigned int, unsigned int*)> call;
    // False for the two initial setters, which take the value itself; the null pointer check is
    // skipped for them.
    bool pointer;
};

// The last two entries wrap their call in a lambda that ignores the pointer and passes 1, so that
// all six fit one signature.
const CounterCall kCalls[] = {
    {"cmdSetDataAdd", hidden::setDataAdd, true},
    {"cmdGetDataAdd", hidden::getDataAdd, true},
    {"cmdSetDataCut", hidden::setDataCut, true},
    {"cmdGetDataCut", hidden::getDataCut, true},
    {"cmdSetInitialAdd", [](DeviceHandle h, unsigned s, unsigned*) { return hidden::setInitialAdd(h, s, 1); }, false},
    {"cmdSetInitialCut", [](DeviceHandle h, unsigned s, unsigned*) { return hidden::setInitialCut(h, s, 1); }, false},
};

TEST_F(CountersTest, ChecksComeInOrderAndSendNothing) {
    unsigned int value = 0;
    for (const CounterCall& c : kCalls) {
        SCOPED_TRACE(c.name);
        traces.clear();
        // Handle, slot and pointer are all wrong here, and -2 shows that the handle is looked at
        // first.
        EXPECT_EQ(c.call(UDISK_INVALID_HANDLE, 9, nullptr), -2);
        EXPECT_EQ(c.call(dev.handle, 6, nullptr), -3);   // the slot before the pointer
        // Cut to 8 bits, 256 would become slot 0 and be accepted.
        EXPECT_EQ(c.call(dev.handle, 256, &value), -3);  // not cut to 8 bits
        EXPECT_EQ(c.call(dev.handle, 0xFFFFFFFFu, &value), -3);
        // One line for the bad handle, then one for each of the three bad slots.
        std::vector<std::string> expected{"INVALID device HANDLE \r\n", "flag \r\n", "flag \r\n", "flag \r\n"};
        if (c.pointer) {
            // A null pointer returns -3 just like a bad slot, so the trace line is what tells the
            // two apart. Slot 0 is valid, which lets the check get this far.
            EXPECT_EQ(c.call(dev.handle, 0, nullptr), -3);
            expected.push_back("buf is NULL \r\n");
        }
        EXPECT_EQ(lines(), expected);
    }
    EXPECT_TRUE(dev.sent().empty());
}

TEST_F(CountersTest, WireFormOfEachCommand) {
    unsigned int value = 0;
    // Values travel with the low byte first: 78 56 34 12 is read as 0x12345678.
    dev.reply({0x78, 0x56, 0x34, 0x12});
    ASSERT_EQ(hidden::getDataAdd(dev.handle, 5, &value), 0);  // slot 5 is the last one accepted
    EXPECT_EQ(value, 0x12345678u);
    dev.reply({1, 0, 0, 0});
    ASSERT_EQ(hidden::getDataCut(dev.handle, 4, &value), 0);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(hidden::setInitialAdd(dev.handle, 3, 0xA1B2C3D4u), 0);
    ASSERT_EQ(hidden::setInitialCut(dev.handle, 2, 7), 0);
    ASSERT_EQ(dev.sent().size(), 4u);
    // One entry per request, in the order of the calls above. For the two reads, data is the
    // answer that was queued.
    struct Expected {
        uint8_t sub, slot;
        protocol::Direction direction;
        std::vector<uint8_t> data;
    } expected[] = {
        {0xD4, 5, protocol::Direction::ToHost, {0x78, 0x56, 0x34, 0x12}},
        {0xD6, 4, protocol::Direction::ToHost, {1, 0, 0, 0}},
        {0x27, 3, protocol::Direction::ToDevice, {0xD4, 0xC3, 0xB2, 0xA1}},
        {0x28, 2, protocol::Direction::ToDevice, {7, 0, 0, 0}},
    };
    for (size_t i = 0; i < 4; ++i) {
        const Sent& s = dev.sent()[i];
        // The command block has 16 bytes: 0xFC, the subcommand, the slot at byte 8, and zeros
        // elsewhere.
        EXPECT_THAT(std::vector<uint8_t>(s.cdb, s.cdb + 16),
                    ElementsAre(0xFC, expected[i].sub, 0, 0, 0, 0, 0, 0, expected[i].slot, 0, 0, 0, 0, 0, 0, 0));
        EXPECT_EQ(s.direction, expected[i].direction);
        EXPECT_FALSE(s.buffered);
        EXPECT_EQ(s.length, 4u);
        EXPECT_EQ(s.data, expected[i].data);
    }
}

// A step takes two requests, so two answers are queued per call: one for the step and one with the
// four bytes of the new value.
TEST_F(CountersTest, StepSendsTheStepThenReadsBack) {
    unsigned int value = 0;
    dev.reply({0});
    dev.reply({42, 0, 0, 0});
    ASSERT_EQ(hidden::setDataAdd(dev.handle, 1, &value), 0);
    EXPECT_EQ(value, 42u);
    dev.reply({0});
    dev.reply({41, 0, 0, 0});
    ASSERT_EQ(hidden::setDataCut(dev.handle, 1, &value), 0);
    EXPECT_EQ(value, 41u);
    ASSERT_EQ(dev.sent().size(), 4u);
    const uint8_t subs[] = {0xD3, 0xD4, 0xD5, 0xD6};
    // Even entries are the steps, odd ones the read-backs that follow them.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dev.sent()[i].sub(), subs[i]);
        EXPECT_EQ(dev.sent()[i].cdb[8], 1);
        EXPECT_EQ(dev.sent()[i].buffered, i % 2 == 0);  // the step itself through IO_in, no data
        EXPECT_EQ(dev.sent()[i].length, i % 2 == 0 ? 0u : 4u);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(CountersTest, FailuresTraceTheirLinesAndLeaveTheValue) {
    struct Case {
        const char* name;
        std::function<int(unsigned int*)> call;
        int failAt;  // which request fails (0 first)
        // The complete trace. getDataCut adds no line of its own, so the two cases that fail in it
        // expect just the line of IO_in_d, and the other six expect two lines.
        std::vector<std::string> lines;
        // Always failAt + 1, because nothing is sent after the failure.
        size_t sent;
    } cases[] = {
        {"get add",
         [&](unsigned* v) { return hidden::getDataAdd(dev.handle, 0, v); },
         0,
         {"IO_in_d ScsiStatus 2\r\n", "cmdGetDataAdd IO_in_d failed\r\n"},
         1},
        {"get cut",
         [&](unsigned* v) { return hidden::getDataCut(dev.handle, 0, v); },
         0,
         {"IO_in_d ScsiStatus 2\r\n"},
         1},
        {"step add",
         [&](unsigned* v) { return hidden::setDataAdd(dev.handle, 0, v); },
         0,
         {"IO_in ScsiStatus 2\r\n", "cmdSetDataAdd IO_in failed\r\n"},
         1},
        {"step cut",
         [&](unsigned* v) { return hidden::setDataCut(dev.handle, 0, v); },
         0,
         {"IO_in ScsiStatus 2\r\n", "cmdSetDataCut IO_in failed\r\n"},
         1},
        // The step was sent, but its read-back failed.
        {"step add, read-back",
         [&](unsigned* v) { return hidden::setDataAdd(dev.handle, 0, v); },
         1,
         {"IO_in_d ScsiStatus 2\r\n", "cmdGetDataAdd IO_in_d failed\r\n"},
         2},
        {"step cut, read-back",
         [&](unsigned* v) { return hidden::setDataCut(dev.handle, 0, v); },
         1,
         {"IO_in_d ScsiStatus 2\r\n"},
         2},
        {"initial add",
         [&](unsigned*) { return hidden::setInitialAdd(dev.handle, 0, 5); },
         0,
         {"IO_out_d ScsiStatus 2\r\n", "cmdSetInitialAdd IO_out_d failed\r\n"},
         1},
        {"initial cut",
         [&](unsigned*) { return hidden::setInitialCut(dev.handle, 0, 5); },
         0,
         {"IO_out_d ScsiStatus 2\r\n", "cmdSetInitialCut IO_out_d failed\r\n"},
         1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        traces.clear();
        dev.record->sent.clear();
        // Successful answers come first, so that the failure meets request number failAt.
        for (int i = 0; i < c.failAt; ++i) dev.reply({0});
        // The failing answer carries data on purpose: if it were copied out, value would turn into
        // 0x09090909.
        dev.reply({9, 9, 9, 9}, 2);
        unsigned int value = 0xEEEEEEEE;
        EXPECT_EQ(c.call(&value), -4);
        EXPECT_EQ(lines(), c.lines);
        EXPECT_EQ(value, 0xEEEEEEEEu);
        EXPECT_EQ(dev.sent().size(), c.sent);
    }
    // The counter calls do not pause and retry after a failure.
    EXPECT_TRUE(os.sleeps.empty());
}

// The counters of the virtual device.
class VirtualCountersTest : public VirtualDeviceTest {};

TEST_F(VirtualCountersTest, RoundTripAcrossSlots) {
    // Each slot gets its own pair of values, for example 300 and 13 for slot 3, so a mix-up of
    // slots or of the two lists would show.
    for (unsigned slot = 0; slot <= 5; ++slot) {
        ASSERT_EQ(hidden::setInitialAdd(handle, slot, 100 * slot), 0);
        ASSERT_EQ(hidden::setInitialCut(handle, slot, 10 + slot), 0);
    }
    unsigned int value = 0;
    ASSERT_EQ(hidden::setDataAdd(handle, 2, &value), 0);
    EXPECT_EQ(value, 201u);
    ASSERT_EQ(hidden::setDataAdd(handle, 2, &value), 0);
    EXPECT_EQ(value, 202u);
    ASSERT_EQ(hidden::setDataCut(handle, 5, &value), 0);
    EXPECT_EQ(value, 14u);
    reopen();  // the counters persist
    for (unsigned slot = 0; slot <= 5; ++slot) {
        ASSERT_EQ(hidden::getDataAdd(handle, slot, &value), 0);
        // Slot 2 was stepped twice, from 200 to 202, and the other slots keep their first value.
        EXPECT_EQ(value, slot == 2 ? 202u : 100 * slot) << slot;
        ASSERT_EQ(hidden::getDataCut(handle, slot, &value), 0);
        // Slot 5 started at 15 and was cut once.
        EXPECT_EQ(value, slot == 5 ? 14u : 10 + slot) << slot;
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(VirtualCountersTest, CountersDoNotWrap) {
    unsigned int value = 7;
    ASSERT_EQ(hidden::setInitialCut(handle, 0, 1), 0);
    ASSERT_EQ(hidden::setDataCut(handle, 0, &value), 0);
    EXPECT_EQ(value, 0u);
    // A further cut from 0 fails and leaves 0, where wrapping would give 0xFFFFFFFF.
    EXPECT_EQ(hidden::setDataCut(handle, 0, &value), -4);
    ASSERT_EQ(hidden::getDataCut(handle, 0, &value), 0);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(hidden::setInitialAdd(handle, 0, 0xFFFFFFFFu), 0);
    EXPECT_EQ(hidden::setDataAdd(handle, 0, &value), -4);
    // The counter is read again because a failed step does not fill in value.
    ASSERT_EQ(hidden::getDataAdd(handle, 0, &value), 0);
    EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(VirtualCountersTest, DeviceRefusesSlotsPastFive) {
    uint8_t data[4] = {1, 0, 0, 0};
    // The hidden calls would refuse slot 6 themselves, so these requests go straight to the
    // transport functions, where 0 means failure.
    EXPECT_EQ(transport::IO_out_d(handle, 4, transport::VendorCdb(protocol::Sub{0x27}).byte(8, 6), data), 0);
    EXPECT_EQ(transport::IO_in(0, handle, transport::VendorCdb(protocol::Sub{0xD3}).byte(8, 6), nullptr), 0);
    EXPECT_EQ(transport::IO_in_d(handle, 4, transport::VendorCdb(protocol::Sub{0xD6}).byte(8, 200), data), 0);
    // A damaged counter list is repaired, not trusted.
    setState("/counters/add", emulator::Json::array({"x", -3, 4294967296ll, 17}));
    unsigned int value = 9;
    // The list has four entries, so slot 5 lies past its end and reads as 0.
    ASSERT_EQ(hidden::getDataAdd(handle, 5, &value), 0);
    EXPECT_EQ(value, 0u);
    // Slot 1 holds -3 and slot 2 holds 4294967296, one more than 32 bits can carry; both read as
    // 0.
    for (unsigned slot : {1u, 2u}) {
        ASSERT_EQ(hidden::getDataAdd(handle, slot, &value), 0);
        EXPECT_EQ(value, 0u) << slot;
    }
    ASSERT_EQ(hidden::getDataAdd(handle, 3, &value), 0);
    EXPECT_EQ(value, 17u);  // a value set as a signed number is kept
}

}  // namespace
}  // namespace udisk::test
