// A working window on a memory volume at C:, wired as the App wires it (run control, temperature
// watch, cool-down window), over a personality that notes the S.M.A.R.T. requests, the moves and
// the closes, and can stand in for a disk checker that talks more than the emulated one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "analysis/details_window.h"
#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "engine/debug_log.h"
#include "engine/engine.h"
#include "engine/volume.h"
#include "engine/volume_state.h"
#include "health/cooldown_window.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host_services.h"
#include "platform/memory/memory_volume.h"
#include "platform/records.h"
#include "runs/run_control.h"
#include "tests/support/fat_image.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {

struct SmartRequest {
    platform::DWORD code = 0;
    std::vector<std::uint8_t> input;
    platform::Handle handle = 0;
};

class HealthApi : public platform::emulated::EmulatedApi {
  public:
    using EmulatedApi::EmulatedApi;

    platform::BOOL DeviceIoControl(platform::Handle h, platform::DWORD code, const void* in,
                                   platform::DWORD inSize, void* out, platform::DWORD outSize,
                                   platform::DWORD* bytesReturned) override {
        if (code == platform::SMART_SEND_DRIVE_COMMAND || code == platform::SMART_RCV_DRIVE_DATA) {
            const auto* b = static_cast<const std::uint8_t*>(in);
            smart.push_back({code, std::vector<std::uint8_t>(b, b + inSize), h});
            if (code == platform::SMART_SEND_DRIVE_COMMAND && enableError != 0) {
                SetLastError(enableError);
                return platform::FALSE;
            }
        }
        const platform::BOOL ok =
            EmulatedApi::DeviceIoControl(h, code, in, inSize, out, outSize, bytesReturned);
        if (ok && code == platform::FSCTL_MOVE_FILE) ++moves;
        return ok;
    }
    platform::BOOL CloseHandle(platform::Handle h) override {
        closed.insert(h);
        return EmulatedApi::CloseHandle(h);
    }
    platform::Handle LoadLibraryA(const std::string& name) override {
        if (noChecker) {
            SetLastError(platform::ERROR_MOD_NOT_FOUND);
            return 0;
        }
        return EmulatedApi::LoadLibraryA(name);
    }
    // With a script, the checker sends these messages before the emulated checker's DONE.
    void Chkdsk(platform::Handle library, const std::string& root, const std::string& fileSystem,
                platform::BOOL correctErrors, platform::BOOL verbose, platform::BOOL checkOnlyIfDirty,
                platform::BOOL scanDrive, const platform::ChkdskCallback& callback) override {
        chkdskArguments.push_back({root, fileSystem, correctErrors, verbose, checkOnlyIfDirty, scanDrive});
        for (const auto& step : chkdskScript) callbackResults.push_back(step(callback));
        EmulatedApi::Chkdsk(library, root, fileSystem, correctErrors, verbose, checkOnlyIfDirty, scanDrive,
                            callback);
    }

    struct ChkdskArguments {
        std::string root, fileSystem;
        platform::BOOL correctErrors, verbose, checkOnlyIfDirty, scanDrive;
    };
    std::vector<SmartRequest> smart;
    std::set<platform::Handle> closed;
    platform::DWORD enableError = 0;
    bool noChecker = false;
    int moves = 0;
    std::vector<std::function<platform::BOOL(const platform::ChkdskCallback&)>> chkdskScript;
    std::vector<platform::BOOL> callbackResults;
    std::vector<ChkdskArguments> chkdskArguments;
};

// 512 bytes of attribute data: the entries given as (id, raw bytes), in table order.
inline std::array<std::uint8_t, 512> smartData(
    const std::vector<std::pair<std::uint8_t, std::array<std::uint8_t, 6>>>& entries) {
    std::array<std::uint8_t, 512> d{};
    d[0] = 0x10;  // revision
    for (std::size_t i = 0; i < entries.size() && i < 30; ++i) {
        std::uint8_t* e = d.data() + 2 + i * 12;
        e[0] = entries[i].first;
        e[1] = 0x22;  // flags
        e[3] = 100;   // current
        e[4] = 90;    // worst
        std::memcpy(e + 5, entries[i].second.data(), 6);
    }
    return d;
}

struct HealthFixture {
    // showWindow false leaves the working window unloaded, as before the job window first shows it.
    explicit HealthFixture(bool showWindow = true) {
        auto owned = std::make_unique<platform::emulated::MemoryVolume>();
        volume = owned.get();
        api.mount('C', std::move(owned));
        vs.DriveRoot = "C:\\";
        vs.VolumeDevicePath = "\\\\.\\C:";
        vs.FileSystemName = "NTFS";
        vs.BytesPerSector = 512;
        vs.PrefetchDir = "C:\\WINDOWS\\Prefetch";
        wb.unloadOnQuit = {&details, &warning};
        wb.showDebugLog = [] {};
        wb.setProcessPriority = [](std::uint32_t) {};
        window.attach(wb);
        details.attach(wb);
        runs::attachRunControl(wb);
        health::attachHealth(wb, warning, watch);
        if (showWindow) tk.Show(window);
        vs.VolumeHandle = engine::OpenVolume(engine, "C:");
    }

    // The disk reports attribute 194 with t as its first raw byte.
    void setTemperature(std::uint8_t t) {
        const auto d = smartData({{9, {1, 2, 0, 0, 0, 0}}, {194, {t, 0, 0, 0, 0, 0}}});
        volume->setSmart(d.data());
    }
    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        const std::string text = log.text();
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) break;
            lines.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }
    int smartProbes() const {
        int n = 0;
        for (const SmartRequest& r : api.smart) n += r.code == platform::SMART_SEND_DRIVE_COMMAND ? 1 : 0;
        return n;
    }

    // The host serves the OEM code page; its registry file would live in a folder of the test's own.
    TempDir dir;
    platform::emulated::PosixHostServices host{dir.file("registry")};
    HealthApi api{host};
    platform::emulated::MemoryVolume* volume = nullptr;
    ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    analysis::defrag window;
    analysis::FrmDetails details;
    engine::Engine engine{api, tk, vs, log, &window};
    analysis::Workbench wb{engine, window, details, nullptr, {}, {}, {}};
    health::HDDTempWarning warning;
    health::TemperatureWatch watch;
};

}  // namespace tw::testing
