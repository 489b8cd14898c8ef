#pragma once

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tolvane::test {

// A studio started from a test finds plug-ins, settings and its runtime folder in a scratch
// folder of its own and plays to the null output, whatever the machine has installed.
struct StudioSandbox {
    StudioSandbox() {
        std::filesystem::create_directories(plugins);
        std::filesystem::create_directories(runtime);
        chmod(runtime.c_str(), 0700);
    }

    TempFolder scratch;
    const std::filesystem::path plugins = scratch.file("lv2");
    const std::filesystem::path runtime = scratch.file("runtime");
    ScopedEnvironment lv2Path{"LV2_PATH", plugins.c_str()};
    ScopedEnvironment runtimeDir{"XDG_RUNTIME_DIR", runtime.c_str()};
    ScopedEnvironment configuration{"XDG_CONFIG_HOME", scratch.path().c_str()};
    ScopedEnvironment output{"TOLVANE_AUDIO_OUTPUT", "null"};
};

// Cairo's X11 backend keeps what it made for a connection past the process's end; the leak
// checker of a sanitizer build would have its say about that at any orderly exit of the studio.
struct CairoLeaksAllowed {
    explicit CairoLeaksAllowed(const TempFolder& scratch)
        : suppressions(scratch.write("lsan.supp", "leak:libcairo.so\n")),
          options("suppressions=" + suppressions.string() + ":print_suppressions=0") {}
    const std::filesystem::path suppressions;
    const std::string options;
    ScopedEnvironment leaks{"LSAN_OPTIONS", options.c_str()};
};

}  // namespace tolvane::test
