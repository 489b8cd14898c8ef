/*
 * Plays the bundled test file through an effect unit that is found by its three codes,
 * instantiated asynchronously and then shown through its view controller. Instantiation runs in
 * passes that share one Instantiation record. Each pass tries the given description, then the
 * registry's first match. Failed passes are retried after a pause, and the last pass ends with one
 * attempt using default options. Platform callbacks may arrive on any thread, so every result is
 * posted to the main executor and dropped if the engine has gone. The weak_from_this calls need
 * the engine to be owned by a shared_ptr.
 */
#include "studio/SimplePlayEngine.h"

#include "platform/avfaudio/devices/AudioOutputChoice.h"
#include "platform/coreaudiokit/AUGenericViewController.h"
#include "studio/Console.h"

namespace tolvane::studio {

namespace {
// Used for both failures in the constructor: a missing resource and a file that will not open.
constexpr std::string_view kTestFileMissing = "\"Synth.aif\" could not be opened.";
constexpr std::string_view kStandaloneContext = "standalone";
// No option flags. Only the final attempt of the last pass uses it; every other attempt asks for
// kLoadOutOfProcess.
constexpr AudioComponentInstantiationOptions kDefaultOptions = 0;
}  // namespace

// Returns nullopt for any text that checkedFourCharCode rejects; loadAudioUnit treats that as
// fatal.
std::optional<uint32_t> fourCharCode(std::string_view text) { return checkedFourCharCode(text); }

// One call of instantiateAudioUnit, carried from pass to pass.
struct SimplePlayEngine::Instantiation {
    AudioComponentDescription description;
    UnitCompletion completion;
    // The error of the latest failed attempt, reported if every attempt fails. It is a default
    // Error when an attempt failed without giving one.
    Error currentError;

    // Completes with the unit when the attempt made one; otherwise keeps its error as the current one.
    bool finishWith(const std::shared_ptr<AVAudioUnit>& unit, const std::optional<Error>& error) {
        // A unit wins even when an error came with it; that error is dropped.
        if (unit) {
            completion(unit, std::nullopt);
            return true;
        }
        // Overwrites the stored error, so only the most recent failure survives to the final
        // completion.
        currentError = error.value_or(Error{});
        return false;
    }
};

SimplePlayEngine::SimplePlayEngine(MainExecutor& mainExecutor, std::shared_ptr<ComponentSystem> components,
                                   const Bundle& mainBundle, std::shared_ptr<AudioOutputDevice> output)
    : main_(mainExecutor),
      components_(std::move(components)),
      engine_(output ? std::make_unique<AVAudioEngine>(std::move(output))
                     : std::make_unique<AVAudioEngine>(makeAudioOutputDevice(audioOutputChoiceFromEnvironment()), true)) {
    engine_->attachNode(player_);
    engine_->attachNode(inputMixer_);
    const auto url = mainBundle.URLForResource("Synth", "aif");
    // Both a missing and an unreadable test file are fatal, so an engine always has file_ set.
    if (!url) fatalError(kTestFileMissing);
    if (!loadTestFile(*url)) fatalError(kTestFileMissing);
}

bool SimplePlayEngine::loadTestFile(const std::filesystem::path& url) {
    Error error;
    // error is filled only on failure; file_ then keeps whatever it held before.
    std::shared_ptr<AVAudioFile> opened = openAudioFileForReading(url.string(), &error);
    if (!opened) {
        printLine("Tolvane: Could not open test file at " + url.string() + ": " + error.description());
        return false;
    }
    file_ = std::move(opened);
    return true;
}

void SimplePlayEngine::loadAudioUnit(std::string_view componentType, std::string_view componentSubType,
                                     std::string_view manufacturer, ViewControllerCompletion completion) {
    connectAudioUnit();
    // Cleared before the attempt so that a failure in finishLoad records a fresh message and a
    // success leaves none.
    lastLoadErrorMessage_.reset();
    const auto type = fourCharCode(componentType);
    const auto subType = fourCharCode(componentSubType);
    const auto maker = fourCharCode(manufacturer);
    if (!type || !subType || !maker) fatalError("a component code is not four one-byte characters");
    // Flags and mask are zero; for the studio's effect the codes are "aufx", "vnyl", "MrLw".
    const AudioComponentDescription description{*type, *subType, *maker, 0, 0};

    // If the engine is gone when the unit arrives, nothing happens and the completion is never
    // called.
    std::weak_ptr<SimplePlayEngine> weak = weak_from_this();
    instantiateAudioUnit(description, [weak, completion = std::move(completion)](std::shared_ptr<AVAudioUnit> unit,
                                                                               std::optional<Error> error) {
        if (auto engine = weak.lock()) engine->finishLoad(std::move(unit), std::move(error), completion);
    });
}

void SimplePlayEngine::finishLoad(std::shared_ptr<AVAudioUnit> unit, std::optional<Error> error,
                                  ViewControllerCompletion completion) {
    // On failure the message is printed and kept, and the completion gets null; avAudioUnit_ keeps
    // any unit it held before.
    if (!unit) {
        const std::string text = "Tolvane: Failed to instantiate AU: " + (error ? error->description() : std::string{});
        printLine(text);
        lastLoadErrorMessage_ = text;
        if (completion) completion(nullptr);
        return;
    }
    avAudioUnit_ = std::move(unit);
    listenForAllocations();
    // The panel reads it to route its settings button to the application.
    avAudioUnit_->auAudioUnit()->setContextName(std::string(kStandaloneContext));
    loadAudioUnitViewController(avAudioUnit_, std::move(completion));
}

void SimplePlayEngine::attempt(const AudioComponentDescription& description, AudioComponentInstantiationOptions options,
                               UnitCompletion onMain) {
    // The callback may run on any thread. Expiry is checked before posting and again when the
    // posted work runs on the main executor, since the engine may go in between.
    MainExecutor* main = &main_;
    std::weak_ptr<SimplePlayEngine> weak = weak_from_this();
    components_->instantiate(description, options,
                             [main, weak, onMain = std::move(onMain)](std::shared_ptr<AVAudioUnit> unit,
                                                                      std::optional<Error> error) mutable {
                                 if (weak.expired()) return;
                                 main->post([weak, onMain = std::move(onMain), unit, error] {
                                     if (!weak.expired()) onMain(unit, error);
                                 });
                             });
}

void SimplePlayEngine::instantiateAudioUnit(const AudioComponentDescription& description, UnitCompletion completion) {
    auto state = std::make_shared<Instantiation>();
    state->description = description;
    state->completion = std::move(completion);
    runPass(std::move(state), 0);
}

// The continuations below run only while the engine lives (attempt() checks before each), so
// they may use it directly.
void SimplePlayEngine::runPass(std::shared_ptr<Instantiation> state, int pass) {
    // One pass tries the caller's description out of process. If that yields no unit, it tries the
    // registry's first match out of process. If that also fails, or the registry has no match,
    // afterRegistryAttempt decides what follows.
    attempt(state->description, kLoadOutOfProcess,
            [this, state, pass](std::shared_ptr<AVAudioUnit> unit, std::optional<Error> error) {
                if (state->finishWith(unit, error)) return;
                // The registry is consulted only after the direct attempt has failed.
                const auto registered = components_->componentsMatchingDescription(state->description);
                if (registered.empty()) {
                    afterRegistryAttempt(state, pass);
                    return;
                }
                attempt(registered.front(), kLoadOutOfProcess,
                        [this, state, pass](std::shared_ptr<AVAudioUnit> found, std::optional<Error> why) {
                            if (!state->finishWith(found, why)) afterRegistryAttempt(state, pass);
                        });
            });
}

void SimplePlayEngine::afterRegistryAttempt(std::shared_ptr<Instantiation> state, int pass) {
    // Passes count from 0, so kLastPass + 1 passes run, each after kPassPause except the first,
    // before the default-options attempt.
    if (pass < kLastPass) {
        std::weak_ptr<SimplePlayEngine> weak = weak_from_this();
        // The engine is held weakly across the pause, while the shared state travels with the
        // task.
        main_.postAfter(kPassPause, [weak, state, pass] {
            if (auto engine = weak.lock()) engine->runPass(state, pass + 1);
        });
        return;
    }
    // The last pass: one more attempt on the registry's description, with default options.
    const auto registered = components_->componentsMatchingDescription(state->description);
    if (registered.empty()) {
        // No registry match at the end: the caller gets the error of the last failed attempt.
        state->completion(nullptr, state->currentError);
        return;
    }
    // This continuation captures only state, so its completion does not touch the engine.
    attempt(registered.front(), kDefaultOptions, [state](std::shared_ptr<AVAudioUnit> unit, std::optional<Error> error) {
        if (!state->finishWith(unit, error)) state->completion(nullptr, state->currentError);
    });
}

// The request's handler holds the unit weakly: it waits in the unit's own connection, and a unit
// it held would keep that connection, its thread and its process alive after everyone else let
// go of it, to answer into a main loop that may be gone by then.
void SimplePlayEngine::loadAudioUnitViewController(const std::shared_ptr<AVAudioUnit>& unit,
                                                   ViewControllerCompletion completion) {
    MainExecutor* main = &main_;
    std::weak_ptr<SimplePlayEngine> weak = weak_from_this();
    unit->auAudioUnit()->requestViewControllerWithCompletionHandler(
        [main, weak, weakUnit = std::weak_ptr<AVAudioUnit>(unit),
         completion = std::move(completion)](std::shared_ptr<AUViewController> controller) {
            // Both the engine and the unit are checked before posting and again on the main loop.
            if (weak.expired() || weakUnit.expired()) return;
            main->post([weak, weakUnit, completion, controller] {
                const auto unit = weakUnit.lock();
                if (weak.expired() || !unit || !completion) return;
                if (controller) {
                    completion(controller);
                    return;
                }
                // A unit that offers no controller gets the generic view over its AUAudioUnit
                // instead, so completion never receives null here.
                auto generic = std::make_shared<AUGenericViewController>();
                generic->setAuAudioUnit(unit->auAudioUnit());
                completion(generic);
            });
        });
}

}  // namespace tolvane::studio
