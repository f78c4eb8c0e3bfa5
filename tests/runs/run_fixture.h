// A working window on a memory volume at C:, wired the way the App wires it, with a trace of what
// a pass does that a user or the volume could see: window captions, file-box texts, progress
// values, map drawings (every open of the volume device on a handle of its own), moved files,
// the close of the volume handle and the unload of every window.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/details_window.h"
#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "engine/debug_log.h"
#include "engine/engine.h"
#include "engine/volume.h"
#include "engine/volume_state.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/memory/memory_volume.h"
#include "platform/records.h"
#include "runs/run_control.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {

using Trace = std::vector<std::string>;

// The emulated personality, noting map drawings, successful moves (by file path) and closes.
class TracingApi : public platform::emulated::EmulatedApi {
  public:
    using EmulatedApi::EmulatedApi;

    platform::Handle CreateFileW(const std::string& path, platform::DWORD access, platform::DWORD share,
                                 platform::DWORD disposition, platform::DWORD flags) override {
        if (path.rfind("\\\\.\\", 0) == 0 && deviceOpenError) {
            if (const platform::DWORD error = deviceOpenError(); error != 0) {
                SetLastError(error);
                return platform::INVALID_HANDLE_VALUE;
            }
        }
        const platform::Handle h = EmulatedApi::CreateFileW(path, access, share, disposition, flags);
        if (h == platform::INVALID_HANDLE_VALUE) return h;
        paths[h] = path;
        if (path.rfind("\\\\.\\", 0) == 0 && onDeviceOpen) onDeviceOpen();
        return h;
    }
    platform::BOOL CloseHandle(platform::Handle h) override {
        if (onClose) onClose(h);
        paths.erase(h);
        return EmulatedApi::CloseHandle(h);
    }
    platform::BOOL DeviceIoControl(platform::Handle h, platform::DWORD code, const void* in,
                                   platform::DWORD inSize, void* out, platform::DWORD outSize,
                                   platform::DWORD* bytesReturned) override {
        const auto start = std::chrono::steady_clock::now();
        if (code == platform::FSCTL_MOVE_FILE && refuseMove && inSize >= platform::kMoveFileDataSize) {
            const auto m = platform::decodeMoveFileData(static_cast<const std::uint8_t*>(in));
            std::string path = paths[m.fileHandle];
            if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
            if (const platform::DWORD error = refuseMove(path); error != 0) {
                SetLastError(error);
                return 0;
            }
        }
        const platform::BOOL ok =
            EmulatedApi::DeviceIoControl(h, code, in, inSize, out, outSize, bytesReturned);
        if (code == platform::FSCTL_MOVE_FILE) moveTime += std::chrono::steady_clock::now() - start;
        if (ok && code == platform::FSCTL_MOVE_FILE && inSize >= platform::kMoveFileDataSize) {
            const auto m = platform::decodeMoveFileData(static_cast<const std::uint8_t*>(in));
            std::string path = paths[m.fileHandle];
            if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
            if (moved.empty() || moved.back() != path) moved.push_back(path);
            clustersMoved += m.clusterCount;
        }
        return ok;
    }

    std::map<platform::Handle, std::string> paths;
    std::function<void()> onDeviceOpen;
    // An open of the volume's device fails with the error given (0: it opens).
    std::function<platform::DWORD()> deviceOpenError;
    std::function<void(platform::Handle)> onClose;
    // A move of the item at this path ("C:\a") is refused with the error given (0: not refused).
    std::function<platform::DWORD(const std::string& path)> refuseMove;
    std::vector<std::string> moved;             // "C:\a" once per run of consecutive moves of one file
    std::int64_t clustersMoved = 0;             // clusters asked for by the successful moves
    std::chrono::duration<double> moveTime{0};  // spent in move calls (for the benchmark)
};

// A form of kind Base that notes its unload; any further arguments go to Base.
template <class Base>
class Traced : public Base {
  public:
    template <class... Args>
    explicit Traced(Trace& trace, Args&&... args) : Base(std::forward<Args>(args)...), trace_(trace) {}
    void Form_Unload(bool&) override { trace_.push_back("unload " + this->name()); }

  private:
    Trace& trace_;
};

using TracedForm = Traced<platform::Form>;
using TracedDetails = Traced<analysis::FrmDetails>;
using TracedWindow = Traced<analysis::defrag>;

// The job window as the working window sees it.
class FakeJobWindow : public TracedForm, public analysis::JobWindowLink {
  public:
    explicit FakeJobWindow(Trace& trace) : TracedForm(trace, "Introfrm"), trace_(trace) {
        setLeft(1500);
        setTop(4500);
        setWidth(6000);
        setHeight(3000);
    }
    platform::Form& jobForm() override { return *this; }
    std::string exclusionText() const override { return ""; }
    void minimize_to_tray() override { ++trayMinimized; }
    void cleanup_systray() override { trace_.push_back("cleanup_systray"); }
    int trayMinimized = 0;

  private:
    Trace& trace_;
};

inline platform::emulated::MemoryVolumeOptions withFileSystem(const char* fileSystem) {
    platform::emulated::MemoryVolumeOptions options;
    options.fileSystem = fileSystem;
    return options;
}

struct RunFixture {
    // A memory volume of 100000 clusters of 8 sectors with the given file system.
    explicit RunFixture(const char* fileSystem = "NTFS") : RunFixture(withFileSystem(fileSystem)) {}
    explicit RunFixture(platform::emulated::MemoryVolumeOptions options)
        : RunFixture(std::make_unique<platform::emulated::MemoryVolume>(options)) {}
    // Any volume model (a FAT image) at C:; volume stays null unless it is a memory volume.
    explicit RunFixture(std::unique_ptr<platform::emulated::VolumeModel> model) {
        volume = dynamic_cast<platform::emulated::MemoryVolume*>(model.get());
        vs.FileSystemName = model->fileSystemName();
        vs.BytesPerSector = static_cast<std::int32_t>(model->bytesPerSector());
        api.mount('C', std::move(model));
        vs.DriveRoot = "C:\\";
        vs.VolumeDevicePath = "\\\\.\\C:";
        vs.PrefetchDir = "C:\\WINDOWS\\Prefetch";
        wb.unloadOnQuit = {&job, &details, &dbg, &context, &cooldown};
        wb.showDebugLog = [this] { ++debugShown; };
        wb.setProcessPriority = [this](std::uint32_t p) { priorities.push_back(p); };
        window.attach(wb);
        details.attach(wb);
        runs::attachRunControl(wb);
        window.onChanged = [this](platform::Form& f, platform::Control* c) { noteChange(c); };
        tk.Show(window);
        for (platform::Form* f : wb.unloadOnQuit) tk.Load(*f);
        vs.VolumeHandle = engine::OpenVolume(engine, "C:");
        api.onDeviceOpen = [this] {
            draws.push_back(window.caption());
            drawYields.push_back(tk.yields());
        };
        api.onClose = [this](platform::Handle h) {
            if (h == vs.VolumeHandle) trace.push_back("close volume");
        };
    }

    void noteChange(platform::Control* c) {
        if (c == nullptr) {
            if (captions.empty() || captions.back() != window.caption()) captions.push_back(window.caption());
        } else if (c == &window.etfich) {
            files.emplace_back(window.caption(), window.etfich.caption());
        } else if (c == &window.PB) {
            progress.emplace_back(window.caption(), window.PB.value());
            progressYields.push_back(tk.yields());
        }
        if (onChange) onChange(c);
    }

    // Runs action once, at the yield after the file box first shows text.
    void atFile(const std::string& text, std::function<void()> action) {
        auto pending = std::make_shared<bool>(true);
        onChange = [this, text, action, pending](platform::Control* c) {
            if (*pending && c == &window.etfich && window.etfich.caption() == text) {
                *pending = false;
                tk.afterYields(1, action);
            }
        };
    }
    // Runs action once, at the yield after the window caption first reads caption.
    void atCaption(const std::string& caption, std::function<void()> action) {
        auto pending = std::make_shared<bool>(true);
        onChange = [this, caption, action, pending](platform::Control* c) {
            if (*pending && c == nullptr && window.caption() == caption) {
                *pending = false;
                tk.afterYields(1, action);
            }
        };
    }
    // Presses Stop inside the next yield after the file box shows text, and answers.
    void stopAtFile(const std::string& text, int answer) {
        atFile(text, [this, answer] {
            tk.answerNext(answer);
            window.Arretdefrag.click();
        });
    }
    // Ticks "Afficher pendant" when the window caption first reads caption (a run sets its
    // caption after it has entered its running state).
    void tickAfficheAt(const std::string& caption) {
        auto pending = std::make_shared<bool>(true);
        onChange = [this, caption, pending](platform::Control* c) {
            if (*pending && c == nullptr && window.caption() == caption) {
                *pending = false;
                window.Affiche.click();
            }
        };
    }
    // The file-box texts and progress values written while the caption read caption.
    std::vector<std::string> filesDuring(const std::string& caption) const {
        std::vector<std::string> out;
        for (const auto& [c, text] : files)
            if (c == caption) out.push_back(text);
        return out;
    }
    std::vector<std::int32_t> progressDuring(const std::string& caption) const {
        std::vector<std::int32_t> out;
        for (const auto& [c, value] : progress)
            if (c == caption) out.push_back(value);
        return out;
    }
    // The path was moved at least once.
    bool moved(const std::string& path) const {
        return std::find(api.moved.begin(), api.moved.end(), path) != api.moved.end();
    }

    // Forgets what preparation and set-up wrote, so a test sees only the pass.
    void clearTrace() {
        captions.clear();
        files.clear();
        progress.clear();
        progressYields.clear();
        draws.clear();
        drawYields.clear();
        api.moved.clear();
        trace.clear();
    }

    Trace trace;
    platform::emulated::NullHostServices host;
    TracingApi api{host};
    platform::emulated::MemoryVolume* volume = nullptr;
    ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    TracedWindow window{trace};
    TracedDetails details{trace};
    FakeJobWindow job{trace};
    TracedForm dbg{trace, "FrmDBG"};
    TracedForm context{trace, "frmContext"};
    TracedForm cooldown{trace, "HDDTempWarning"};
    engine::Engine engine{api, tk, vs, log, &window};
    analysis::Workbench wb{engine, window, details, &job, {}, {}, {}};

    int debugShown = 0;
    std::vector<std::uint32_t> priorities;
    std::vector<std::string> captions;  // window captions, in order, repeats folded
    // File-box texts and progress values, in order, each with the window caption of the moment.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::int32_t>> progress;
    std::vector<std::string> draws;            // window caption at every base drawing of the map
    std::vector<std::int64_t> progressYields;  // yields done when each progress value was written
    std::vector<std::int64_t> drawYields;      // yields done when each drawing began
    std::function<void(platform::Control*)> onChange;
};

}  // namespace tw::testing
