/*
 * Checks how a CpuMeter turns successive per-processor idle and user times into a busy percentage,
 * and how those times are parsed from /proc/stat-style text. cpu_meter_init takes the first
 * reading as the baseline. Each cpu_meter_sample reads again, computes the busy delta times 100
 * divided by the total delta plus 1, and normally keeps the new reading as the next baseline.
 * Readings come from a ProcessorTimesSource callable, which these tests replace with scripted
 * lists so that failures and odd counters arrive in a known order.
 */
#include "core/panel/cpu_meter.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace vantik {
namespace {

using Reading = std::optional<std::vector<ProcessorTimes>>;

// A source that hands out the given readings in order (nullopt: the reading fails) and
// fails once they are used up.
ProcessorTimesSource scripted(std::vector<Reading> readings) {
    // The queue sits behind a shared_ptr, so every copy of the returned callable consumes the same
    // readings.
    auto queue = std::make_shared<std::deque<Reading>>(readings.begin(), readings.end());
    return [queue](std::vector<ProcessorTimes>& out) {
        // A nullopt entry is used up and reported as a failure, just as running out of readings
        // is.
        if (queue->empty() || !queue->front()) {
            if (!queue->empty()) {
                queue->pop_front();
            }
            return false;
        }
        out = *queue->front();
        queue->pop_front();
        return true;
    };
}

// Builds a single processor, giving idle first and then user, in ProcessorTimes order.
std::vector<ProcessorTimes> one(std::uint64_t idle, std::uint64_t user) {
    return {{idle, user}};
}

struct MeterCase {
    const char* what;
    std::vector<Reading> readings;  // the first one is taken by cpu_meter_init
    std::vector<std::int32_t> samples;
};

TEST(CpuMeter, Arithmetic) {
    // For example, one(1000, 500) then one(1100, 800) gives busy +300 and total +400, so 300 * 100
    // / 401 = 74. In the backwards case the baseline totals 4000 over two processors and the next
    // reading only 2000.
    const MeterCase cases[] = {
        {"identical counters give 0", {one(1000, 500), one(1000, 500)}, {0}},
        {"user +300, idle +100 gives 300 x 100 / 401", {one(1000, 500), one(1100, 800)}, {74}},
        {"fully busy stays just under 100", {one(0, 0), one(0, 1000000)}, {99}},
        {"fully idle gives 0", {one(0, 0), one(1000000, 0)}, {0}},
        {"processors are summed",
         {std::vector<ProcessorTimes>{{0, 0}, {0, 0}},
          std::vector<ProcessorTimes>{{50, 150}, {50, 150}}},
         {74}},
        {"each sample measures from the previous one",
         {one(0, 0), one(100, 300), one(200, 300), one(200, 400)},
         {74, 0, 99}},
        {"a failed reading returns 0 and keeps the baseline",
         {one(1000, 500), std::nullopt, one(1100, 800)},
         {0, 74}},
        {"a failed first reading leaves a zero baseline", {std::nullopt, one(100, 300)}, {74}},
        {"a total that goes backwards gives 0 and becomes the baseline",
         {std::vector<ProcessorTimes>{{1000, 1000}, {1000, 1000}}, one(1000, 1000),
          one(1100, 1300)},
         {0, 74}},
        {"more than 32 processors are read",
         {std::vector<ProcessorTimes>(64, {0, 0}), std::vector<ProcessorTimes>(64, {1, 3})},
         {74}},
    };
    for (const auto& c : cases) {
        CpuMeter meter;
        cpu_meter_init(meter, scripted(c.readings));
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            EXPECT_EQ(cpu_meter_sample(meter), c.samples[i]) << c.what << ", sample " << i;
        }
    }
}

TEST(CpuMeter, WithoutSourceEverySampleIsZero) {
    CpuMeter meter;
    // Without a source nothing is ever read, so the baseline stays zero.
    cpu_meter_init(meter, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cpu_meter_sample(meter), 0);
    }
    EXPECT_EQ(meter.previous_total, 0u);
}

TEST(CpuMeter, InitTakesTheBaseline) {
    CpuMeter meter;
    cpu_meter_init(meter, scripted({std::vector<ProcessorTimes>{{10, 20}, {30, 40}}}));
    // The total is idle plus user over all processors (10 + 20 + 30 + 40 = 100), while busy counts
    // user time only (20 + 40 = 60).
    EXPECT_EQ(meter.previous_total, 100u);
    EXPECT_EQ(meter.previous_busy, 60u);
}

TEST(CpuMeter, SystemSourceGivesAPercentage) {
    CpuMeter meter;
    // This uses the default system source, so only the range of the result can be checked.
    cpu_meter_init(meter);
    std::int32_t sample = cpu_meter_sample(meter);
    EXPECT_GE(sample, 0);
    EXPECT_LE(sample, 100);
}

TEST(ProcessorTimes, ParsesProcessorLinesInHundredNanoseconds) {
    const char* text =
        "cpu  300 20 100 5000 40 0 7 0 0 0\n"
        "cpu0 100 10 50 2000 20 0 3 0 0 0\n"
        "cpu1 200 10 50 3000 20 0 4 0 0 0\n"
        "intr 12345 0 0\n"
        "ctxt 999\n"
        "cpu_is_not_a_processor 1 2 3 4\n";
    std::vector<ProcessorTimes> times;
    // The 100 is the clock's ticks per second.
    ASSERT_TRUE(parse_processor_times(text, 100, times));
    // The "cpu " summary line and names that merely begin with "cpu" are skipped, which leaves
    // cpu0 and cpu1.
    ASSERT_EQ(times.size(), 2u);
    // user + nice and idle + iowait, at 100 000 units of 100 ns per tick of a 100 Hz clock.
    EXPECT_EQ(times[0].user, 110u * 100000);
    EXPECT_EQ(times[0].idle, 2020u * 100000);
    EXPECT_EQ(times[1].user, 210u * 100000);
    EXPECT_EQ(times[1].idle, 3020u * 100000);
}

TEST(ProcessorTimes, RejectsTextsWithoutGoodProcessorLines) {
    // None of these texts has a well-formed per-processor line.
    const char* texts[] = {
        "",
        "cpu  1 2 3 4\nintr 5\n",  // the summary alone
        "cpu0 1 2 3\n",            // too few fields
        "cpu0 1 2 3 4\ncpu1 x y z w\n",
    };
    for (const char* text : texts) {
        std::vector<ProcessorTimes> times{{1, 1}};
        EXPECT_FALSE(parse_processor_times(text, 100, times)) << text;
        // Failure also clears the output, which starts out non-empty.
        EXPECT_TRUE(times.empty()) << text;
    }
    std::vector<ProcessorTimes> times;
    // A tick rate of 0 is refused even when the line itself is good.
    EXPECT_FALSE(parse_processor_times("cpu0 1 2 3 4\n", 0, times));
}

TEST(ProcessorTimes, ReadsThisMachine) {
    std::vector<ProcessorTimes> times;
    // This depends on the machine running the test exposing its processor times.
    ASSERT_TRUE(read_processor_times(times));
    EXPECT_FALSE(times.empty());
}

}  // namespace
}  // namespace vantik
