// The program's six windows drawn by the native Windows binding, each written as a picture under
// the build folder's "screenshots", and the working window's map read back from its buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontend/app.h"
#include "platform/emulated/emulated_api.h"
#include "platform/memory/memory_volume.h"
#include "tests/frontend/fake_host.h"
#include "toolkit/win32/win32_toolkit.h"

namespace tw::testing {
namespace {

using namespace tw::platform;

const std::string kNonAscii = "D\xC3\xA9" "fragmenter \xE2\x80\x94 \xE2\x82\xAC";

struct FormsFixture : ::testing::Test {
    // The App's windows go before the toolkit that renders them.
    ~FormsFixture() override {
        app.reset();
        tk.reset();
    }
    std::unique_ptr<win32ui::Win32Toolkit> tk = std::make_unique<win32ui::Win32Toolkit>();
    FakeHost host;
    emulated::EmulatedApi api{host};
    std::unique_ptr<frontend::App> app;
};

// The program's own windows, drawn by this binding: each is written as a picture under the
// build folder's "screenshots", and the working window's map shows its columns on the screen.
TEST_F(FormsFixture, TheProgramsWindowsAreDrawnAndKeptAsPictures) {
    api.mount('C', std::make_unique<emulated::MemoryVolume>(emulated::MemoryVolumeOptions{
                       .fileSystem = "FAT32", .totalClusters = 20000, .withMft = false}));
    app = std::make_unique<frontend::App>(api, *tk);
    auto& a = *app;
    const std::vector<Form*> forms = {&a.introfrm, &a.working, &a.details, &a.frmDBG, &a.frmContext,
                                      &a.HDDTempWarning};
    // Loaded first, so what their Form_Load sets up is not drawn over.
    for (Form* f : forms) tk->Load(*f);
    a.introfrm.ImageCombo1.Clear();
    a.introfrm.ImageCombo1.Add("C:\\ [FAT32]", 2);
    a.introfrm.ImageCombo1.select(0);
    a.details.ListView1.columnHeader = "Fragmented files";
    a.details.ListView1.Add("C:\\data\\archive.zip");
    a.details.ListView1.Add("C:\\" + kNonAscii + ".txt");
    a.frmDBG.DBGTXT.setText("Tidewell debug log\r\nVolume C:\\ opened\r\n");
    auto& map = a.working.Picdepartvolume;
    // Used runs with a fragmented file at the end of each, and free space between.
    auto pattern = [](int x) { return x % 50 < 30 ? rgb(0, 255, 0) : x % 50 < 35 ? rgb(255, 0, 0) : rgb(0, 64, 0); };
    map.Cls();
    for (int x = 0; x < map.scaleWidth(); ++x) {
        const Color c = pattern(x);
        const auto pen = map.CreatePen(0, 1, c);
        const auto old = map.SelectObject(pen);
        map.MoveToEx(x, 0);
        map.LineTo(x, map.scaleHeight());
        map.SelectObject(old);
        map.DeleteObject(pen);
    }
    map.Refresh();
    a.working.PB.setValue(40);
    a.working.setCaption("Volume C:\\");

    // Next to the test programs' folder, in the build tree, wherever the test is started from.
    const std::string program = win32ui::programPath();
    const std::filesystem::path dir =
        std::filesystem::path(std::u8string(program.begin(), program.end())).parent_path().parent_path() /
        "screenshots";
    std::filesystem::create_directories(dir);
    for (Form* f : forms) {
        // Side by side is not needed: each window is brought to the front for its picture.
        tk->Show(*f);
        const win32ui::Image shot = tk->capture(*f);
        ASSERT_GT(shot.width, 50) << f->name();
        ASSERT_GT(shot.height, 30) << f->name();
        // Something beyond a blank face is drawn.
        std::map<std::uint32_t, int> colours;
        for (std::uint32_t p : shot.pixels) ++colours[p];
        EXPECT_GT(colours.size(), 4u) << f->name();
        EXPECT_TRUE(win32ui::writePng(shot, (dir / (f->name() + ".png")).string())) << f->name();
        tk->Hide(*f);
    }

    // The job window with its options unfolded.
    a.introfrm.setHeight(frontend::kJobWindowUnfolded);
    tk->Show(a.introfrm);
    const win32ui::Image options = tk->capture(a.introfrm);
    EXPECT_EQ(options.height, tk->pixels(a.introfrm, frontend::kJobWindowUnfolded));
    EXPECT_TRUE(win32ui::writePng(options, (dir / "Introfrm-options.png").string()));
    tk->Hide(a.introfrm);

    tk->Show(a.working);
    tk->capture(a.working);
    ASSERT_NE(tk->control(map), nullptr);
    const win32ui::Image buffer = tk->pictureBuffer(map);
    EXPECT_EQ(buffer.width, tk->pixels(a.working, map.width()));
    EXPECT_EQ(buffer.width, map.scaleWidth() * tk->dpi(a.working) / 96) << "one pixel per column at 96 dpi";
    ASSERT_GT(buffer.width, 0);
    for (int x : {0, 29, 30, 34, 35, 49, 393}) {
        const Color c = pattern(x);
        const int at = (2 * x + 1) * buffer.width / (2 * map.scaleWidth());
        EXPECT_EQ(buffer.at(at, buffer.height / 2),
                  static_cast<std::uint32_t>(colorRed(c)) << 16 | static_cast<std::uint32_t>(colorGreen(c)) << 8 |
                      static_cast<std::uint32_t>(colorBlue(c)))
            << "column " << x;
    }
}

}  // namespace
}  // namespace tw::testing
