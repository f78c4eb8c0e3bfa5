// The line that closing the volumes adds when one could not be closed cleanly says what failed:
// a read, the device, or the last writes, from the failure that stopped the console job's pass.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "app/program_start.h"
#include "platform/memory/memory_volume.h"

namespace tw::testing {
namespace {

namespace emulated = platform::emulated;

struct ClosesBadly : emulated::MemoryVolume {
    bool close() override { return false; }
};

TEST(ClosingVolumes, TheLastLineSaysWhatFailedOnTheVolume) {
    struct Case {
        platform::DWORD passFailure;
        const char* said;
    };
    const Case cases[] = {
        {platform::ERROR_READ_FAULT, "a read from it failed"},
        {platform::ERROR_CRC, "a read from it failed"},
        {platform::ERROR_IO_DEVICE, "the device failed (an I/O error)"},
        {platform::ERROR_DEVICE_NOT_CONNECTED, "the device went away"},
        {platform::ERROR_DISK_FULL, "the last writes failed"},
        {platform::ERROR_WRITE_FAULT, "the last writes failed"},
        // No failure stopped the pass: the close's own writes failed.
        {platform::ERROR_SUCCESS, "the last writes failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        emulated::NullHostServices host;
        emulated::EmulatedApi api(host);
        api.mount('C', std::make_unique<emulated::MemoryVolume>());
        api.mount('E', std::make_unique<ClosesBadly>());
        app::consolePassFailure() = c.passFailure;
        std::ostringstream err;
        std::streambuf* was = std::cerr.rdbuf(err.rdbuf());
        const int done = app::closeVolumes(api, frontend::kExitDone, "tidewell");
        std::cerr.rdbuf(was);
        EXPECT_EQ(done, frontend::kExitVolumeFailed) << "a failed close is no success";
        EXPECT_EQ(err.str(), std::string("tidewell: E: could not be closed cleanly: ") + c.said +
                                 ", so the volume stays marked for a disk check\n");
    }
    // Closed cleanly: nothing to say, the status stands.
    emulated::NullHostServices host;
    emulated::EmulatedApi api(host);
    api.mount('C', std::make_unique<emulated::MemoryVolume>());
    std::ostringstream err;
    std::streambuf* was = std::cerr.rdbuf(err.rdbuf());
    EXPECT_EQ(app::closeVolumes(api, frontend::kExitStopped, "tidewell"), frontend::kExitStopped);
    std::cerr.rdbuf(was);
    EXPECT_EQ(err.str(), "");
    app::consolePassFailure() = platform::ERROR_SUCCESS;
}

}  // namespace
}  // namespace tw::testing
