/*
 * Checks the bytes of the tray icon record, the change of the process priority and the enabling of
 * privileges, including the one needed for a shutdown. The record is read back field by field at
 * its offsets. The other parts run against a fake host that records calls, so the order and
 * arguments of those calls are checked along with the results.
 */
#include <gtest/gtest.h>

#include "frontend/priority.h"
#include "frontend/tray.h"
#include "platform/emulated/emulated_api.h"
#include "tests/frontend/fake_host.h"

namespace {

using namespace tw::frontend;
using namespace tw::platform;
using tw::testing::FakeHost;

TEST(TrayRecord, FieldsAndTip) {
    struct Case {
        std::string caption, tip;
    };
    // The second caption is built with its length, 8, so that the NUL stays inside the string and
    // the tip has to stop there.
    const Case cases[] = {
        {.caption = "Volume C:\\", .tip = "Volume C:\\"},
        {.caption = std::string("Cut\0here", 8), .tip = "Cut"},
        // 70 characters: cut to 63 so that the field keeps its NUL.
        {.caption = std::string(70, 'x'), .tip = std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        const NotifyIconRecord r = makeNotifyIconRecord(0x4A0B, 0x1C0, c.caption);
        // Six fields of 4 bytes and a tip of 64 make the 88 that the record gives as its own size.
        EXPECT_EQ(getLe32(r.data()), 88u);
        EXPECT_EQ(getLe32(r.data() + kNidWindowOffset), 0x4A0Bu);
        EXPECT_EQ(getLe32(r.data() + kNidIdOffset), 1u);
        EXPECT_EQ(getLe32(r.data() + kNidFlagsOffset), 7u);
        EXPECT_EQ(getLe32(r.data() + kNidCallbackOffset), 0x200u);
        EXPECT_EQ(getLe32(r.data() + kNidIconOffset), 0x1C0u);
        EXPECT_EQ(notifyIconTip(r), c.tip);
        // After the NUL the field is filled with blanks.
        for (std::size_t i = kNidTipOffset + c.tip.size() + 1; i < kNotifyIconDataSize; ++i) {
            // This also shows that the word after the NUL in the second caption was not copied.
            // The tip of 63 characters fills its field, so there the loop has nothing to check.
            EXPECT_EQ(r[i], ' ') << i;
        }
    }
}

TEST(ProcessPriority, SetsThroughASettableHandleOrOnlyReads) {
    FakeHost host;
    emulated::EmulatedApi api(host);
    EXPECT_EQ(SetProcessPriority(api, IDLE_PRIORITY_CLASS), IDLE_PRIORITY_CLASS);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"OpenProcess 1536 4242"}));
    EXPECT_EQ(host.prioritySets, (std::vector<DWORD>{0x40}));

    host.calls.clear();
    host.processCanSet = false;
    // The result is the class in force after the call and not the one asked for, so the idle class
    // set above comes back. The first open asks for 1536, which is 1024 plus 512; once that is
    // refused, 1024 alone is enough to read the class.
    EXPECT_EQ(SetProcessPriority(api, ABOVE_NORMAL_PRIORITY_CLASS), IDLE_PRIORITY_CLASS);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"OpenProcess 1536 4242", "OpenProcess 1024 4242"}));
    // This list was not cleared above, so a size of 1 means that no second set was tried.
    EXPECT_EQ(host.prioritySets.size(), 1u);
}

TEST(Privileges, EnableAndShutdown) {
    struct Case {
        bool tokenOk, lookupOk, adjustOk, granted;
    };
    const Case cases[] = {
        {.tokenOk = true, .lookupOk = true, .adjustOk = true, .granted = true},
        {.tokenOk = false, .lookupOk = true, .adjustOk = true, .granted = false},
        {.tokenOk = true, .lookupOk = false, .adjustOk = true, .granted = false},
        {.tokenOk = true, .lookupOk = true, .adjustOk = false, .granted = false},
    };
    // One failed step out of the three is enough to leave the privilege not granted.
    for (const Case& c : cases) {
        FakeHost host;
        emulated::EmulatedApi api(host);
        host.tokenOk = c.tokenOk;
        host.lookupOk = c.lookupOk;
        host.adjustOk = c.adjustOk;
        EXPECT_EQ(EnablePrivilege(api, "SeBackupPrivilege"), c.granted);
        EXPECT_EQ(host.calls.front(), "OpenProcessToken 40");
    }

    FakeHost host;
    emulated::EmulatedApi api(host);
    host.tokenOk = false;  // nothing of the privilege step is examined
    clsExitWindows(api).ExitWindows(8);
    EXPECT_EQ(host.privilegesLookedUp, (std::vector<std::string>{"SeShutdownPrivilege"}));
    ASSERT_EQ(host.exits.size(), 1u);
    // The 8 passed in reaches the host as 12, with a flag of 4 added on the way.
    EXPECT_EQ(host.exits[0], (std::pair<DWORD, DWORD>{12u, 0xFFFFFFFFu}));
    EXPECT_EQ(host.calls.back(), "ExitWindowsEx");
    // The privilege has to be requested before the exit call, because Windows refuses a shutdown
    // to a process without it. The lookup and this call are made although the token could not be
    // opened.
    EXPECT_EQ(host.calls[host.calls.size() - 2], "AdjustTokenPrivileges 16 attr 2");
}

}  // namespace
