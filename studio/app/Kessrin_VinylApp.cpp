#include "studio/app/Kessrin_VinylApp.h"

#include "panel/model/MainViewModel.h"
#include "panel/window/DisplayConnection.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/coreaudio/AudioHardware.h"
#include "platform/dispatch/QuitSignals.h"
#include "studio/AudioUnitHostModel.h"
#include "studio/Console.h"
#include "studio/SimplePlayEngine.h"
#include "studio/content/ContentView.h"
#include "studio/window/StudioWindow.h"
#include "studio/window/WindowEventLoop.h"

#include "Application.hpp"

namespace tolvane::studio {

// Shows the updater's findings as alerts in the window (on the main loop, as the updater calls it).
class Kessrin_VinylApp::WindowUserDriver final : public UpdateUserDriver {
public:
    StudioWindow* window = nullptr;

    void showUpdateCheckResult(const UpdateCheckResult& result, std::function<void(bool)> reply) override {
        if (!window) {
            printLine("Tolvane: " + result.title + " " + result.message);
            if (reply) reply(false);
            return;
        }
        Alert alert{result.title, result.message, {}};
        if (result.kind == UpdateCheckResult::Kind::updateAvailable) {
            alert.buttons.push_back({"Later", [reply] { if (reply) reply(false); }});
            alert.buttons.push_back({"Download\u2026", [reply] { if (reply) reply(true); }});
        } else {
            alert.buttons.push_back({"OK", {}});
        }
        window->showAlert(std::move(alert));
    }
};

Kessrin_VinylApp::Environment Kessrin_VinylApp::defaultEnvironment() {
    // The executable's folder is the studio's bundle.
    static const int anchor = 0;
    return Environment{Bundle::containingAddress(&anchor), std::make_shared<PlatformComponentSystem>()};
}

Kessrin_VinylApp::Kessrin_VinylApp(Environment environment)
    : environment_(std::move(environment)),
      hostModel_(AudioUnitHostModel::create(
          mainLoop_,
          [this] {
              return std::make_shared<SimplePlayEngine>(mainLoop_, environment_.components, environment_.mainBundle);
          },
          "aufx", "vnyl", "MrLw")),
      userDriver_(std::make_shared<WindowUserDriver>()) {}

// Everything that may still post to the main loop from another thread ends before the loop: the
// updater's check with the updater; the effect's process, and its connection's thread, with the
// engine; and an instantiation still under way (a quit while the effect loads) is waited for. The
// loop then lets go of the work still queued.
Kessrin_VinylApp::~Kessrin_VinylApp() {
    appUpdater_.reset();
    hostModel_.reset();
    if (environment_.components) environment_.components->waitForInstantiations();
}

AppUpdater& Kessrin_VinylApp::appUpdater() {
    if (!appUpdater_) {
        UpdaterServices services;
        services.postToMain = [this](std::function<void()> work) { mainLoop_.post(std::move(work)); };
        services.userDriver = userDriver_;
        appUpdater_ = std::make_unique<AppUpdater>(environment_.mainBundle, std::move(services));
    }
    return *appUpdater_;
}

std::vector<MenuItem> Kessrin_VinylApp::applicationMenu() {
    const CheckForUpdatesCommand command{appUpdater()};
    std::vector<MenuItem> items;
    items.push_back({"About Tolvane", "", true, false, [this] { showAbout(); }});
    items.push_back({std::string(command.title()), "", !command.isDisabled(), false, [command] { command.action(); }});
    items.push_back({"Quit", "Ctrl+Q", true, true, [this] {
                         if (quit_) quit_();
                     }});
    return items;
}

void Kessrin_VinylApp::showAbout() {
    if (!window_) return;
    const Bundle& bundle = environment_.mainBundle;
    // The same version text as the effect's panel shows.
    const std::string version = versionLabelFor(bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"),
                                                bundle.objectForInfoDictionaryKey("CFBundleVersion"));
    window_->showAlert(Alert{"Tolvane " + version,
                             "A vinyl-record and lo-fi character effect, played here through the installed "
                                    "plug-in running in a process of its own.",
                             {{"OK", {}}}});
}

int Kessrin_VinylApp::run(QuitSignals& signals) {
    // A signal that came before, or comes while the window opens, quits on the loop's first turn.
    signals.wakeThrough(mainLoop_.fileDescriptor());
    std::string problem;
    // Held until the window is gone (declared before it): the server never resets under it.
    const auto display = panel::DisplayConnection::open(&problem);
    if (!display) {
        panel::reportCannotOpenWindow(problem);
        return 1;
    }
    DGL::Application app(true);
    WindowEventLoop events(app, mainLoop_);
    BackendAudioHardware hardware;
    const Bundle& bundle = environment_.mainBundle;
    StudioResources resources(bundle);
    ContentView content(hostModel_, kContentMargin, SettingsView::Services{hardware, NSWorkspace::sharedWorkspace(), bundle});
    StudioWindow window(app, resources, content, [this] { return applicationMenu(); }, kContentMargin);
    window_ = &window;
    userDriver_->window = &window;
    quit_ = [&events] { events.quit(); };
    window.setCloseHandler(quit_);
    // The menu's command exists from the start; building it makes the updater.
    appUpdater();

    events.run(signals, [&window] { window.idle(); },
               [&window](int wakeFd, std::optional<std::chrono::nanoseconds> timeout) {
                   window.waitForEvents(wakeFd, timeout);
               });

    quit_ = nullptr;
    userDriver_->window = nullptr;
    window_ = nullptr;
    return 0;
}

int Kessrin_VinylApp::main(int, char**) {
    // First: from here on SIGTERM and SIGINT are a Quit, however early they come.
    QuitSignals signals;
    Kessrin_VinylApp app;
    const int status = app.run(signals);
    signals.wakeThrough(-1);  // the loop is gone
    return status;
}

}  // namespace tolvane::studio
