// The debug log and the system's error texts.
#include "engine/debug_log.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/engine_fixture.h"

namespace tw::testing {
namespace {

// A message formatter that answers one scripted text, or fails with a scripted error.
class ScriptedMessages : public CountingApi {
  public:
    using CountingApi::CountingApi;
    platform::DWORD FormatMessageA(platform::DWORD flags, const void*, platform::DWORD id,
                                   platform::DWORD language, char* buffer, platform::DWORD size) override {
        seenFlags = flags;
        seenSize = size;
        // No text means failure, as the real call shows it: a length of 0 and the reason left as
        // the last error.
        if (!text) {
            SetLastError(failure);
            return 0;
        }
        // Never writes past the caller's size and adds no terminating zero, so the caller must go
        // by the returned length.
        std::memcpy(buffer, text, std::min<std::size_t>(std::strlen(text), size));
        return claimed ? claimed : static_cast<platform::DWORD>(std::strlen(text));
    }
    // Borrowed, not copied: the string must outlive the calls. Null, the default, makes the
    // formatter fail.
    const char* text = nullptr;
    platform::DWORD claimed = 0;  // a length to claim instead of the text's
    platform::DWORD failure = 0;
    platform::DWORD seenFlags = 0, seenSize = 0;
};

// Only a final carriage return and line feed together are removed: "Access is denied.\r\n" shrinks
// from 19 to 17 characters, while "A\n" keeps both of its own.
TEST(ErrorTexts, MessagesLoseOnlyTheirFinalLineBreak) {
    struct Case {
        const char* name;
        const char* text;
        platform::DWORD claimed;
        std::string expected;
    };
    // Declared ahead of the table because a case keeps a pointer into it. It fills the 160-byte
    // buffer exactly, so with 5000 claimed the result must still be 160 characters.
    const std::string long160(160, 'x');
    const Case cases[] = {
        {.name = "line break dropped",
         .text = "Access is denied.\r\n",
         .claimed = 0,
         .expected = "Access is denied."},
        {.name = "one character unchanged", .text = "X", .claimed = 0, .expected = "X"},
        {.name = "a lone line feed stays", .text = "A\n", .claimed = 0, .expected = "A\n"},
        {.name = "only a line break", .text = "\r\n", .claimed = 0, .expected = ""},
        {.name = "a length past the buffer is cut at the buffer",
         .text = long160.c_str(),
         .claimed = 5000,
         .expected = long160},
    };
    for (const Case& c : cases) {
        platform::emulated::NullHostServices host;
        ScriptedMessages api(host);
        ScriptedToolkit tk;
        api.text = c.text;
        api.claimed = c.claimed;
        EXPECT_EQ(engine::GetSystemErrorMessageText(api, tk, 5), c.expected) << c.name;
        EXPECT_EQ(api.seenFlags, 0x1200u);
        EXPECT_EQ(api.seenSize, 160u);
        EXPECT_TRUE(tk.boxes().empty()) << c.name;
    }
}

// With no text set the formatter fails with 317, which is 13D in hexadecimal. Box and returned
// text both name that error, not the 99999 that was asked about.
TEST(ErrorTexts, AFailingFormatterIsReportedAndStillGivesAText) {
    platform::emulated::NullHostServices host;
    ScriptedMessages api(host);
    ScriptedToolkit tk;
    api.failure = 317;
    const std::string text = engine::GetSystemErrorMessageText(api, tk, 99999);
    EXPECT_EQ(text,
              "An internal system error occurred with the\r\nFormatMessage API function: 317. No futher "
              "information\r\nis available.");
    ASSERT_EQ(tk.boxes().size(), 1u);
    EXPECT_EQ(tk.boxes()[0].prompt,
              "An error occurred with the FormatMessage API function call.\r\nError: 317 Hex(13D).");
    EXPECT_EQ(tk.boxes()[0].style, platform::vbOKOnly);
    EXPECT_EQ(tk.boxes()[0].title, "Tidewell");
}

// Here the fixture's formatter passes the call on to the emulated platform, since failMessages is
// off by default.
TEST(ErrorTexts, TheEmulatedPlatformHasATextForItsErrors) {
    EngineFixture f;
    for (platform::DWORD code : {platform::ERROR_SHARING_VIOLATION, platform::ERROR_ACCESS_DENIED,
                                 platform::ERROR_INVALID_HANDLE, platform::ERROR_HANDLE_EOF}) {
        const std::string text = engine::GetSystemErrorMessageText(f.api, f.tk, code);
        EXPECT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
    }
    EXPECT_TRUE(f.tk.boxes().empty());
}

// The listener runs once per append and once for the clear: three appends and one clear make 4.
TEST(DebugLogText, AppendsClearsAndNotifies) {
    engine::DebugLog log;
    int changes = 0;
    log.onChange = [&] { ++changes; };
    engine::AppendDebugLine(log, "one\r\n");
    engine::AppendDebugLine(log, "two\r\n");
    EXPECT_EQ(log.text(), "one\r\ntwo\r\n");
    engine::ClearDebugLog(log);
    EXPECT_EQ(log.text(), "");
    engine::AppendDebugLine(log, "three\r\n");
    EXPECT_EQ(log.text(), "three\r\n");
    EXPECT_EQ(changes, 4);
}

// The flag is read at each call, so switching it needs no new engine. The line from before is
// dropped, not kept for later, and debug() adds the line break itself.
TEST(DebugLogText, EngineLinesOnlyWhileDebugIsOn) {
    EngineFixture f;
    f.e.debug("off");
    f.vs.DebugEnabled = true;
    f.e.debug("on");
    EXPECT_EQ(f.log.text(), "on\r\n");
}

}  // namespace
}  // namespace tw::testing
