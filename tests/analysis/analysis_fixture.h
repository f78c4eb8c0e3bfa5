// One working window on a memory drive: the toolkit, the volume state, the engine, both forms,
// a job window stand-in with its exclusion text, and the Workbench that ties them together.
#pragma once

#include <memory>
#include <string>

#include "analysis/details_window.h"
#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "engine/debug_log.h"
#include "engine/engine.h"
#include "engine/volume_state.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/memory/memory_volume.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {

class FakeJobWindow : public analysis::JobWindowLink {
  public:
    FakeJobWindow() {
        form.setLeft(1200);
        form.setTop(900);
        form.setWidth(6030);
        form.setHeight(3300);
    }
    platform::Form& jobForm() override { return form; }
    std::string exclusionText() const override { return exclusion; }
    void minimize_to_tray() override {}
    void cleanup_systray() override {}

    platform::Form form{"Introfrm"};
    std::string exclusion;
};

// The emulated personality with one fault of its own: a free-space query that reports what the
// test says (a zero cluster size, a failure).
class TestApi : public platform::emulated::EmulatedApi {
  public:
    using EmulatedApi::EmulatedApi;
    platform::BOOL GetDiskFreeSpaceA(const std::string& root, platform::DWORD* sectorsPerCluster,
                                     platform::DWORD* bytesPerSector, platform::DWORD* freeClusters,
                                     platform::DWORD* totalClusters) override {
        const platform::BOOL ok = EmulatedApi::GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector,
                                                                 freeClusters, totalClusters);
        if (ok && zeroClusterSize && sectorsPerCluster) *sectorsPerCluster = 0;
        return ok;
    }
    bool zeroClusterSize = false;
};

struct TestDrive {
    explicit TestDrive(platform::emulated::MemoryVolumeOptions options) {
        auto owned = std::make_unique<platform::emulated::MemoryVolume>(std::move(options));
        volume = owned.get();
        api.mount('C', std::move(owned));
    }
    platform::emulated::NullHostServices host;
    TestApi api{host};
    platform::emulated::MemoryVolume* volume = nullptr;
};

struct AnalysisBench {
    explicit AnalysisBench(platform::emulated::MemoryVolumeOptions options = {}) : drive(std::move(options)) {
        vs.DriveRoot = "C:\\";
        vs.VolumeDevicePath = "\\\\.\\C:";
        vs.FileSystemName = drive.volume->fileSystemName();
        vs.PrefetchDir = "C:\\WINDOWS\\Prefetch";
        drive.api.setWindowsDirectory("C:\\WINDOWS");
        window.attach(wb);
        details.attach(wb);
    }

    TestDrive drive;
    ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    analysis::defrag window;
    analysis::FrmDetails details;
    engine::Engine engine{drive.api, tk, vs, log, &window};
    FakeJobWindow job;
    analysis::Workbench wb{engine, window, details, &job, {}, {}, {}};
};

}  // namespace tw::testing
