// The report line of process_probe: the memory counters reach it whole at any size the build's
// SIZE_T holds, past 4 GiB too where that is 64 bits.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "service/tests/windows/process_report.h"

TEST(ProcessReport, MemoryCountersAppearWhole) {
    const SIZE_T largest = std::numeric_limits<SIZE_T>::max();
    const SIZE_T cases[][3] = {
        {0, 0, 0},
        {48u << 20, 52u << 20, 40u << 20},
        {0xFFFFFFFFu, 4096, 0xFFFFFFFFu},
        {largest, largest - 4095, largest / 2},
    };
    for (const auto& c : cases) {
        PROCESS_MEMORY_COUNTERS_EX memory{};
        memory.PrivateUsage = c[0];
        memory.PagefileUsage = c[1];
        memory.WorkingSetSize = c[2];
        const std::string expected = "pid=4660 handles=312 entries=-1 private=" + std::to_string(c[0]) +
                                     " pagefile=" + std::to_string(c[1]) +
                                     " workingset=" + std::to_string(c[2]);
        EXPECT_EQ(processReport(4660, 312, -1, memory), expected);
    }
}
