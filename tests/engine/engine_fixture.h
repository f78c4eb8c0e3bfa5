// What the engine tests share: a memory volume mounted at C: behind an emulated personality that
// counts open handles and can be made to misbehave, the scripted toolkit, and a working window
// that records what the engine shows on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/volume.h"
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/memory/memory_volume.h"
#include "platform/records.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {

// The emulated personality with a record of the handles left open and an optional hook that
// may rewrite a control call's answer.
class CountingApi : public platform::emulated::EmulatedApi {
  public:
    using EmulatedApi::EmulatedApi;

    platform::Handle CreateFileW(const std::string& path, platform::DWORD access, platform::DWORD share,
                                 platform::DWORD disposition, platform::DWORD flags) override {
        if (recordOpens) opens.push_back(path + "|" + std::to_string(access) + "|" + std::to_string(flags));
        const platform::Handle h = EmulatedApi::CreateFileW(path, access, share, disposition, flags);
        if (h != platform::INVALID_HANDLE_VALUE) open.insert(h);
        return h;
    }
    platform::BOOL CloseHandle(platform::Handle h) override {
        open.erase(h);
        return EmulatedApi::CloseHandle(h);
    }
    platform::Handle FindFirstFileW(const std::string& pattern, void* fd) override {
        const platform::Handle h = EmulatedApi::FindFirstFileW(pattern, fd);
        if (h != platform::INVALID_HANDLE_VALUE) open.insert(h);
        return h;
    }
    platform::BOOL FindClose(platform::Handle h) override {
        open.erase(h);
        return EmulatedApi::FindClose(h);
    }
    platform::BOOL DeviceIoControl(platform::Handle h, platform::DWORD code, const void* in,
                                   platform::DWORD inSize, void* out, platform::DWORD outSize,
                                   platform::DWORD* returned) override {
        if (code == platform::FSCTL_GET_RETRIEVAL_POINTERS) ++retrievalQueries;
        if (code == platform::FSCTL_MOVE_FILE)
            moves.push_back(platform::decodeMoveFileData(static_cast<const std::uint8_t*>(in)));
        platform::BOOL ok = EmulatedApi::DeviceIoControl(h, code, in, inSize, out, outSize, returned);
        if (afterControl) afterControl(code, ok, out, outSize);
        return ok;
    }

    platform::DWORD FormatMessageA(platform::DWORD flags, const void* source, platform::DWORD id,
                                   platform::DWORD language, char* buffer, platform::DWORD size) override {
        if (!failMessages) return EmulatedApi::FormatMessageA(flags, source, id, language, buffer, size);
        SetLastError(317);
        return 0;
    }

    platform::NTSTATUS NtQueryInformationFile(platform::Handle h, platform::IoStatusBlock* iosb, void* buffer,
                                              platform::DWORD length, platform::DWORD infoClass) override {
        ++streamQueries;
        if (streamAnswer) return streamAnswer(iosb, static_cast<std::uint8_t*>(buffer), length);
        return EmulatedApi::NtQueryInformationFile(h, iosb, buffer, length, infoClass);
    }

    bool failMessages = false;  // the message formatter fails for every code
    int streamQueries = 0;
    // Answers the stream query in place of the volume when set.
    std::function<platform::NTSTATUS(platform::IoStatusBlock*, std::uint8_t* buffer, platform::DWORD length)>
        streamAnswer;
    std::set<platform::Handle> open;
    std::vector<std::string> opens;  // path|access|flags of every open, while recordOpens
    bool recordOpens = true;
    int retrievalQueries = 0;
    std::vector<platform::MoveFileData> moves;
    // Runs after every control call with its result (which it may change) and output buffer.
    std::function<void(platform::DWORD code, platform::BOOL& ok, void* out, platform::DWORD outSize)>
        afterControl;
};

class RecordingWindow : public engine::WorkingWindowLink {
  public:
    void setFileBoxCaption(const std::string& text) override { captions.push_back(text); }
    void setMoveLamp(platform::Color color) override { lamps.push_back(color); }
    bool silent() const override { return silentBox; }
    void enableScanTimer(bool on) override { timer.push_back(on); }
    void setProgressRange(std::int32_t lo, std::int32_t hi) override {
        min = lo;
        max = hi;
    }
    void setProgressValue(std::int32_t v) override { value = v; }
    std::int32_t progressValue() const override { return value; }

    std::vector<std::string> captions;
    std::vector<platform::Color> lamps;
    std::vector<bool> timer;
    bool silentBox = false;
    std::int32_t min = -1, max = -1, value = -1;
};

// The options of a memory volume by kind, size and cluster size (FAT-flavoured ones have no MFT).
inline platform::emulated::MemoryVolumeOptions volumeOptions(const std::string& fileSystem,
                                                             std::int64_t clusters = 100000,
                                                             std::uint32_t sectorsPerCluster = 8) {
    platform::emulated::MemoryVolumeOptions o;
    o.fileSystem = fileSystem;
    o.totalClusters = clusters;
    o.sectorsPerCluster = sectorsPerCluster;
    return o;
}

struct EngineFixture {
    explicit EngineFixture(platform::emulated::MemoryVolumeOptions options = {}) {
        auto owned = std::make_unique<platform::emulated::MemoryVolume>(std::move(options));
        volume = owned.get();
        api.mount('C', std::move(owned));
        vs.DriveRoot = "C:\\";
        vs.VolumeDevicePath = "\\\\.\\C:";
        vs.BytesPerSector = 512;
        vs.SectorsPerCluster = static_cast<std::int32_t>(volume->sectorsPerCluster());
        vs.VolumeHandle = engine::OpenVolume(e, "C:");
        openAtStart = api.open.size();
    }
    // Handles the code under test left open (the volume handle is the fixture's).
    std::size_t leaked() const { return api.open.size() - openAtStart; }

    platform::emulated::NullHostServices host;
    CountingApi api{host};
    platform::emulated::MemoryVolume* volume = nullptr;
    ScriptedToolkit tk;
    engine::VolumeState vs;
    engine::DebugLog log;
    RecordingWindow window;
    engine::Engine e{api, tk, vs, log, &window};
    std::size_t openAtStart = 0;
};

}  // namespace tw::testing
