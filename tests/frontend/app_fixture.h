// An App over memory volumes, a recording host and the scripted toolkit.
#pragma once

#include <memory>

#include "frontend/app.h"
#include "platform/emulated/emulated_api.h"
#include "platform/memory/memory_volume.h"
#include "tests/frontend/fake_host.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {

// Members are destroyed in reverse order, so app goes first, while the api, toolkit and host it
// was built on still exist. Keep app last.
struct AppFixture : ::testing::Test {
    FakeHost host;
    platform::emulated::EmulatedApi api{host};
    ScriptedToolkit tk;
    std::unique_ptr<frontend::App> app;

    // The api takes the volume; the returned pointer only lets a test set faults on it and must
    // not outlive the mount.
    platform::emulated::MemoryVolume* mount(char letter, platform::emulated::MemoryVolumeOptions o = {}) {
        auto v = std::make_unique<platform::emulated::MemoryVolume>(std::move(o));
        auto* raw = v.get();
        api.mount(letter, std::move(v));
        return raw;
    }
    frontend::App& make() {
        app = std::make_unique<frontend::App>(api, tk);
        return *app;
    }
    // Needs make() first: app is dereferenced unchecked.
    std::vector<std::string> entryTexts() const {
        std::vector<std::string> out;
        for (const auto& e : app->introfrm.ImageCombo1.entries()) out.push_back(e.text);
        return out;
    }
};

}  // namespace tw::testing
