// The S.M.A.R.T. probe: the attribute walk (id 194, first raw byte, unsigned, last entry wins, above
// 55 critical), the two requests it sends, and the device it always closes.
#include <gtest/gtest.h>

#include "health/temperatures.h"
#include "tests/health/health_fixture.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using Raw = std::array<std::uint8_t, 6>;

// What one probe reported. The defaults describe a probe that fired nothing: value stays -1, which
// differs from the 0 that arrives with NA, and events stays 0. A second callback would overwrite
// event and value, so only the count reveals it.
struct Reading {
    std::string event;
    std::int16_t value = -1;
    int events = 0;
};

// Runs one query and collects whatever its callbacks deliver. They write into the local r by
// reference, so they must fire before QueryHDDTemperature returns; a callback arriving later would
// write to a dead object.
Reading probe(HealthFixture& f) {
    Reading r;
    health::clsTemperatures t(f.api, f.vs);
    // Builds one handler per event, all sharing r and differing only in the name they record. The
    // name is kept as a pointer, which is fine for the string literals passed below.
    auto note = [&r](const char* name) {
        return [&r, name](std::int16_t v) {
            r.event = name;
            r.value = v;
            ++r.events;
        };
    };
    t.HDDTempOK = note("OK");
    t.HDDTempNA = note("NA");
    t.HDDTempCritical = note("Critical");
    t.QueryHDDTemperature();
    return r;
}

TEST(TemperatureProbe, AttributeTableCases) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint8_t, Raw>> entries;
        const char* event;
        // The number handed to the callback, checked for NA too, where it is 0.
        std::int16_t value;
    } cases[] = {
        {.what = "45 degrees", .entries = {{194, Raw{0x2D, 0, 0, 0, 0, 0}}}, .event = "OK", .value = 45},
        {.what = "56 is critical",
         .entries = {{194, Raw{0x38, 0, 0, 0, 0, 0}}},
         .event = "Critical",
         .value = 56},
        {.what = "55 is normal", .entries = {{194, Raw{0x37, 0, 0, 0, 0, 0}}}, .event = "OK", .value = 55},
        {.what = "min and max in the high bytes",
         .entries = {{194, Raw{0x28, 0x00, 0x12, 0x00, 0x3C, 0x00}}},
         .event = "OK",
         .value = 40},
        {.what = "twice: the later wins",
         .entries = {{194, Raw{0x50, 0, 0, 0, 0, 0}}, {5, Raw{}}, {194, Raw{0x24, 0, 0, 0, 0, 0}}},
         .event = "OK",
         .value = 36},
        {.what = "200 read unsigned",
         .entries = {{194, Raw{0xC8, 0, 0, 0, 0, 0}}},
         .event = "Critical",
         .value = 200},
        {.what = "in the last slot",
         .entries =
             [] {
                 // 29 filler entries with id 1 put attribute 194 in slot 30, the end of the table,
                 // so a walk that stops one entry early would report NA instead of 0x30 = 48.
                 std::vector<std::pair<std::uint8_t, Raw>> e(29, {1, Raw{}});
                 e.push_back({194, Raw{0x30, 0, 0, 0, 0, 0}});
                 return e;
             }(),
         .event = "OK",
         .value = 48},
        {.what = "no attribute 194",
         .entries = {{9, Raw{0x2D, 0, 0, 0, 0, 0}}, {190, Raw{0x2D, 0, 0, 0, 0, 0}}},
         .event = "NA",
         .value = 0},
        {.what = "0 degrees cannot be told from none",
         .entries = {{194, Raw{0, 0x20, 0, 0, 0, 0}}},
         .event = "NA",
         .value = 0},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps one table from leaking into the next.
        HealthFixture f;
        const auto data = smartData(c.entries);
        f.volume->setSmart(data.data());
        const Reading r = probe(f);
        EXPECT_EQ(r.event, c.event) << c.what;
        EXPECT_EQ(r.value, c.value) << c.what;
        EXPECT_EQ(r.events, 1) << c.what;
    }
}

TEST(TemperatureProbe, SendsEnableThenReadToTheDriveAndClosesIt) {
    HealthFixture f;
    f.setTemperature(45);
    // Drops anything recorded so far, so that entries 0 and 1 are the probe's own requests.
    f.api.smart.clear();
    probe(f);
    // Fatal on failure, because the checks below index both entries.
    ASSERT_EQ(f.api.smart.size(), 2u);
    // The expected requests differ in the first register, 0xD8 against 0xD0, and in the data size,
    // 0 against 512, since only the read brings a sector back.
    const auto enable = encodeSendCmdIn(0, IdeRegs{0xD8, 1, 1, 0x4F, 0xC2, 0, 0xB0, 0}, 0);
    const auto read = encodeSendCmdIn(512, IdeRegs{0xD0, 1, 1, 0x4F, 0xC2, 0, 0xB0, 0}, 0);
    EXPECT_EQ(f.api.smart[0].code, SMART_SEND_DRIVE_COMMAND);
    EXPECT_EQ(f.api.smart[0].input, std::vector<std::uint8_t>(enable.begin(), enable.end()));
    EXPECT_EQ(f.api.smart[1].code, SMART_RCV_DRIVE_DATA);
    EXPECT_EQ(f.api.smart[1].input, std::vector<std::uint8_t>(read.begin(), read.end()));
    EXPECT_EQ(f.api.smart[0].handle, f.api.smart[1].handle);
    EXPECT_TRUE(f.api.closed.count(f.api.smart[0].handle));
}

// A drive that rejects the enable as an invalid function is still read, giving two requests and
// OK; access denied ends the probe after one request with NA.
TEST(TemperatureProbe, EnableRejectedAsInvalidFunctionStillReads) {
    struct Case {
        DWORD enableError;
        const char* event;
        std::size_t requests;
    } cases[] = {
        {.enableError = ERROR_INVALID_FUNCTION, .event = "OK", .requests = 2},
        {.enableError = ERROR_ACCESS_DENIED, .event = "NA", .requests = 1},
    };
    for (const Case& c : cases) {
        HealthFixture f;
        f.setTemperature(45);
        f.api.enableError = c.enableError;
        f.api.smart.clear();
        EXPECT_EQ(probe(f).event, c.event) << c.enableError;
        EXPECT_EQ(f.api.smart.size(), c.requests) << c.enableError;
    }
}

TEST(TemperatureProbe, DiskWithoutSmartOrUnmappedDriveIsNotAvailable) {
    HealthFixture f;  // a memory volume reports no attribute data, like an image file
    EXPECT_EQ(probe(f).event, "NA");
    // The next probe builds its own object from the same settings, so it queries the changed root.
    f.vs.DriveRoot = "Q:\\";
    const Reading r = probe(f);
    EXPECT_EQ(r.event, "NA");
    // A failed query must still report, and exactly once.
    EXPECT_EQ(r.events, 1);
}

}  // namespace
}  // namespace tw::testing
