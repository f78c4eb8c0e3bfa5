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

#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
// After windows.h, which it builds on.
#include <commctrl.h>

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

std::filesystem::path screenshotFolder() {
    const std::string program = win32ui::programPath();
    const std::filesystem::path dir =
        std::filesystem::path(std::u8string(program.begin(), program.end())).parent_path().parent_path() /
        "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// The screen within a rectangle, as it is now (nothing brought to the front, nothing redrawn).
win32ui::Image screenAt(const RECT& at) {
    win32ui::Image out;
    out.width = at.right - at.left;
    out.height = at.bottom - at.top;
    if (out.width <= 0 || out.height <= 0) return out;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, out.width, out.height);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, out.width, out.height, screen, at.left, at.top, SRCCOPY);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = out.width;
    bi.bmiHeader.biHeight = -out.height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    SelectObject(mem, old);
    GetDIBits(mem, bmp, 0, out.height, out.pixels.data(), &bi, DIB_RGB_COLORS);
    for (auto& p : out.pixels) p &= 0xFFFFFFu;
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return out;
}

std::uint32_t pixelOf(Color c) {
    return static_cast<std::uint32_t>(colorRed(c)) << 16 | static_cast<std::uint32_t>(colorGreen(c)) << 8 |
           static_cast<std::uint32_t>(colorBlue(c));
}

// What a user meets first in the windows: the drive list opens with room for its drives, the
// legend's swatches are seen, the links and the cool-down button explain themselves, and a window
// opened from another one opens over it. The pictures (the list open, the swatches) are kept.
TEST_F(FormsFixture, TheDropDownTheSwatchesTheTipsAndWhereWindowsOpen) {
    api.mount('C', std::make_unique<emulated::MemoryVolume>(emulated::MemoryVolumeOptions{
                       .fileSystem = "FAT32", .totalClusters = 20000, .withMft = false}));
    app = std::make_unique<frontend::App>(api, *tk);
    auto& a = *app;
    const std::vector<Form*> forms = {&a.introfrm, &a.working, &a.details, &a.frmDBG, &a.frmContext,
                                      &a.HDDTempWarning};
    for (Form* f : forms) tk->Load(*f);
    const std::filesystem::path dir = screenshotFolder();

    // The drive list, opened: its list is several rows high below the box.
    a.introfrm.ImageCombo1.Clear();
    for (const char* d : {"C:\\ [FAT32]", "D:\\ [FAT16]", "E:\\ [FAT12]", "F:\\ [NTFS]"}) a.introfrm.ImageCombo1.Add(d, 2);
    a.introfrm.ImageCombo1.select(0);
    tk->Show(a.introfrm);
    tk->capture(a.introfrm);
    auto* combo = static_cast<HWND>(tk->control(a.introfrm.ImageCombo1));
    ASSERT_NE(combo, nullptr);
    RECT box;
    GetWindowRect(combo, &box);
    SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
    for (int i = 0; i < 20; ++i) {
        tk->DoEvents();
        Sleep(10);
    }
    EXPECT_TRUE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0)) << "the list did not open";
    RECT dropped{};
    SendMessageW(combo, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
    const int row = static_cast<int>(SendMessageW(combo, CB_GETITEMHEIGHT, 0, 0));
    EXPECT_GE(dropped.bottom - dropped.top, (box.bottom - box.top) + 4 * row) << "the list opened without room";
    RECT shot;
    GetWindowRect(static_cast<HWND>(tk->window(a.introfrm)), &shot);
    shot.bottom = std::max(shot.bottom, dropped.bottom + 4);
    const win32ui::Image open = screenAt(shot);
    EXPECT_TRUE(win32ui::writePng(open, (dir / "Introfrm-drivelist.png").string()));
    SendMessageW(combo, CB_SHOWDROPDOWN, FALSE, 0);

    // The links and the cool-down button have their tips; a control without one has none.
    EXPECT_EQ(tk->shownToolTip(a.introfrm.lblInfo), "Home page");
    EXPECT_EQ(tk->shownToolTip(a.introfrm.LblSupport), "Products page");
    EXPECT_EQ(tk->shownToolTip(a.HDDTempWarning.Command1), "This will disable the disk temperature monitor.");
    EXPECT_EQ(tk->shownToolTip(a.introfrm.ImageCombo1), "");
    tk->Hide(a.introfrm);

    // The working window where the user put it; the details, the debug log and the context-menu
    // settings open over it, not at the screen's corner.
    a.working.setLeft(300 * kTwipsPerPixel);
    a.working.setTop(150 * kTwipsPerPixel);
    tk->Show(a.working);
    tk->DoEvents();
    RECT owner;
    GetWindowRect(static_cast<HWND>(tk->window(a.working)), &owner);
    for (Form* f : std::vector<Form*>{&a.details, &a.frmDBG, &a.frmContext}) {
        SCOPED_TRACE(f->name());
        tk->Show(*f);
        tk->DoEvents();
        RECT at;
        GetWindowRect(static_cast<HWND>(tk->window(*f)), &at);
        EXPECT_NEAR((at.left + at.right) / 2, (owner.left + owner.right) / 2, 2);
        EXPECT_NEAR((at.top + at.bottom) / 2, (owner.top + owner.bottom) / 2, 2);
        if (f != &a.details) tk->Hide(*f);
    }

    // The legend's swatches lie above its picture box, in their colours.
    const win32ui::Image legend = tk->pictureBuffer(a.details.Picture1);
    ASSERT_GT(legend.width, 0);
    const int dpi = tk->dpi(a.details);
    for (int i = 1; i <= 3; ++i) {
        const Shape& swatch = *a.details.Swatch[i];
        const int x = MulDiv(swatch.left() + swatch.width() / 2, dpi, 1440);
        const int y = MulDiv(swatch.top() + swatch.height() / 2, dpi, 1440);
        EXPECT_EQ(legend.at(x, y), pixelOf(swatch.backColor())) << "swatch " << i;
        EXPECT_NE(legend.at(x, y), pixelOf(a.details.Picture1.backColor())) << "swatch " << i;
    }
    const win32ui::Image details = tk->capture(a.details);
    EXPECT_TRUE(win32ui::writePng(details, (dir / "FrmDetails-swatches.png").string()));
}

}  // namespace
}  // namespace tw::testing
