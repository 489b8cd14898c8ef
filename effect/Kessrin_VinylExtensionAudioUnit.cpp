/*
 * Connects the effect to the host. Initialisation builds one input bus and one output bus of one
 * or two channels, then a parameter tree whose callbacks read and write a ParameterStore that can
 * outlive the unit. allocateRenderResources checks the rate, then on modelLoadQueue copies the
 * rate and largest block size, sizes the scratch buffers and loads every mode's resources through
 * loadModelsIfNeeded. That call guards each resource id with modelLoadLock and a generation.
 * deallocateRenderResources frees the buffers and publishes empty slots. The render block captures
 * a RenderContext holding the shared render states, parameters and a rate copied when it was
 * built, so read it after allocation.
 */
#include "effect/Kessrin_VinylExtensionAudioUnit.h"

#include "effect/ParameterSpecs.h"
#include "effect/RenderBlock.h"
#include "effect/SampleRateRange.h"
#include "panel/AudioUnitViewController.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>

namespace {

// The address of a function compiled into this library, so Bundle::containingAddress finds the
// bundle holding this code rather than the host's.
const void* addressInThisLibrary() { return reinterpret_cast<const void*>(&makeAudioUnit); }

// Every resource identifier: the modes with resources and the crackle beds.
constexpr std::array<int64_t, 5> kAllResourceIds{0, 1, 2, 5, kCrackleResourceId};

// Returns true when it refuses, and only then fills error with the OSStatus domain and
// kAudioUnitErr_FormatNotSupported. False means the rate may be used and leaves error untouched.
bool refuseUnsupportedRate(double rate, Error* error) {
    if (isSupportedSampleRate(rate)) return false;
    std::ostringstream message;
    message << "Tolvane runs at " << kLowestSampleRate << " to " << kHighestSampleRate << " Hz, not at " << rate << " Hz";
    setError(error, std::string(kOSStatusErrorDomain), kAudioUnitErr_FormatNotSupported, message.str());
    return true;
}

// Rounds to a whole percent: 37.6 gives "38%". A null value gives "-".
std::string percentString(const AUValue* value) {
    if (value == nullptr) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.0f%%", static_cast<double>(*value));
    return text;
}

}  // namespace

Kessrin_VinylExtensionAudioUnit::Kessrin_VinylExtensionAudioUnit()
    : resourceBundle_(Bundle::containingAddress(addressInThisLibrary())) {}

// The parameter callbacks hold paramValues by shared_ptr and can outlive the unit, so the store is
// told here that the unit is gone.
Kessrin_VinylExtensionAudioUnit::~Kessrin_VinylExtensionAudioUnit() { paramValues->markUnitGone(); }

std::shared_ptr<Kessrin_VinylExtensionAudioUnit> makeAudioUnit(const AudioComponentDescription& description,
                                                               AudioComponentInstantiationOptions options,
                                                               Error* error) {
    // Must be owned by a shared_ptr, because buildRenderBlock and
    // requestViewControllerWithCompletionHandler call shared_from_this.
    auto unit = std::make_shared<Kessrin_VinylExtensionAudioUnit>();
    if (!unit->initWithComponentDescription(description, options, error)) return nullptr;
    return unit;
}

bool Kessrin_VinylExtensionAudioUnit::initWithComponentDescription(const AudioComponentDescription& description,
                                                                   AudioComponentInstantiationOptions options,
                                                                   Error* error) {
    if (!AUAudioUnit::initWithComponentDescription(description, options, error)) return false;

    // 44.1 kHz stereo is only the starting format. Hosts change it through shouldChangeToFormat.
    const AVAudioFormat format = AVAudioFormat::standardFormat(44100, 2).value();
    inputBus = AUAudioUnitBus::initWithFormat(format, error);
    if (!inputBus) return false;
    // One or two channels, matching channelCapabilities {1, 1, 2, 2}.
    inputBus->setSupportedChannelCounts({1, 2});
    outputBus = AUAudioUnitBus::initWithFormat(format, error);
    if (!outputBus) return false;
    outputBus->setSupportedChannelCounts({1, 2});
    // The bus arrays exist only after both buses were made. Until then inputBusses and
    // outputBusses return null.
    inputBusArray_.emplace(*this, AUAudioUnitBusType::input, std::vector{inputBus});
    outputBusArray_.emplace(*this, AUAudioUnitBusType::output, std::vector{outputBus});

    setupParameterTree(AUParameterTree::createTreeWithChildren(buildParameterTree(makeParameterSpecs().children)));
    return true;
}

AUAudioUnitBusArray* Kessrin_VinylExtensionAudioUnit::inputBusses() {
    return inputBusArray_ ? &*inputBusArray_ : nullptr;
}

AUAudioUnitBusArray* Kessrin_VinylExtensionAudioUnit::outputBusses() {
    return outputBusArray_ ? &*outputBusArray_ : nullptr;
}

double Kessrin_VinylExtensionAudioUnit::latency() const {
    // Before initialisation there is no output bus, so 44100 Hz is assumed. The result is in
    // seconds: 480 frames at 48000 Hz give 0.01 s.
    const double rate = outputBus ? outputBus->format().sampleRate() : 44100.0;
    return static_cast<double>(effectLatencyFrames(static_cast<float>(rate))) / rate;
}

bool Kessrin_VinylExtensionAudioUnit::shouldChangeToFormat(const AVAudioFormat& format, AUAudioUnitBus&) {
    // Rejects NaN, infinite, zero and negative rates only. A positive rate outside the supported
    // range passes here and is refused later by allocateRenderResources.
    const bool usableRate = std::isfinite(format.sampleRate()) && format.sampleRate() > 0;
    return usableRate && (format.channelCount() == 1 || format.channelCount() == 2);
}

void Kessrin_VinylExtensionAudioUnit::setupParameterTree(std::shared_ptr<AUParameterTree> tree) {
    setParameterTree(tree);
    if (tree) {
        compressorParam = tree->parameterWithAddress(ParameterAddress::compressor);
        wowFlutterParam = tree->parameterWithAddress(ParameterAddress::wowFlutter);
        crackleParam = tree->parameterWithAddress(ParameterAddress::crackle);
        effectModeParam = tree->parameterWithAddress(ParameterAddress::effectMode);
        hissOnParam = tree->parameterWithAddress(ParameterAddress::hissOn);
        outputLevelParam = tree->parameterWithAddress(ParameterAddress::outputLevel);
        amFmModeParam = tree->parameterWithAddress(ParameterAddress::amFmMode);
        monoSumOnParam = tree->parameterWithAddress(ParameterAddress::monoSumOn);
        hissLevelParam = tree->parameterWithAddress(ParameterAddress::hissLevel);
        // No provider is installed yet, so these are the parameters' starting values.
        for (const auto& parameter : tree->allParameters()) paramValues->set(parameter->address(), parameter->value());
    }
    // Runs even with a null tree. The callbacks are then built but attached to nothing.
    installParameterCallbacks();
}

void Kessrin_VinylExtensionAudioUnit::installParameterCallbacks() {
    // The callbacks hold the value store, not the unit: once the unit is gone, reads answer 0 and
    // writes do nothing.
    parameterValueObserver = [store = paramValues](AUParameter& parameter, AUValue value) {
        // Every host or UI write lands in the store that the render side reads.
        store->set(parameter.address(), value);
    };
    parameterValueProvider = [store = paramValues](AUParameter& parameter) {
        return store->unitAlive() ? store->get(parameter.address()) : 0.0f;
    };
    // Installed for every parameter in the tree, so each value is shown as a whole percent.
    parameterStringFromValue = [](AUParameter&, const AUValue* value) { return percentString(value); };
    // Reads back the tree that setParameterTree stored, not the argument.
    if (auto tree = parameterTree()) {
        tree->setImplementorValueObserver(parameterValueObserver);
        tree->setImplementorValueProvider(parameterValueProvider);
        tree->setImplementorStringFromValueCallback(parameterStringFromValue);
    }
}

void Kessrin_VinylExtensionAudioUnit::handleRenderEvents(const AURenderEvent* head) noexcept {
    // Walks the event list of one render call. Event types other than parameter and ramp are
    // ignored, and a ramp's value is stored at once.
    for (const AURenderEvent* event = head; event != nullptr; event = event->head.next) {
        const auto type = event->head.eventType;
        if (type == AURenderEventType::parameter || type == AURenderEventType::parameterRamp)
            paramValues->set(event->parameter.parameterAddress, event->parameter.value);
    }
}

bool Kessrin_VinylExtensionAudioUnit::allocateRenderResources(Error* error) {
    // The rate is checked before the base class allocates, so a refused rate leaves nothing
    // allocated. outputBus must exist, so initialise first.
    if (refuseUnsupportedRate(outputBus->format().sampleRate(), error)) return false;
    if (!AUAudioUnit::allocateRenderResources(error)) return false;

    // On the model-load queue, so that no queued load runs while the fields it reads change.
    modelLoadQueue.sync([this] {
        // Settings come first: the NAM loaders read renderSampleRate and maxFrames when they reset
        // their players.
        takeRenderSettingsAndResetBuffers();
        loadResourcesForAllocation();
    });
    return true;
}

void Kessrin_VinylExtensionAudioUnit::takeRenderSettingsAndResetBuffers() {
    renderSampleRate = static_cast<float>(outputBus->format().sampleRate());
    maxFrames = maximumFramesToRender();

    const auto channels = static_cast<int64_t>(inputBus->format().channelCount());
    // Each of these states takes the input bus's channel count.
    for (RenderState* s : {renderState.get(), vinylRightState.get(), loFiRightState.get(), filterRightState.get(),
                           pitchRightState.get(), radioRightState.get()})
        s->inputChannelCount = channels;

    for (RenderState* s : {renderState.get(), vinylRightState.get()}) {
        s->delayLine.clear();
        // The delay restarts at 512, the same as nominalDelay, and the LFO restarts at phase zero.
        s->currentDelay = 512;
        s->lfoTime = 0;
    }

    // Each scratch buffer gets exactly maxFrames zeros, so rendering a block up to that size needs
    // no allocation.
    for (std::vector<float>* buffer : blockBuffers()) buffer->assign(maxFrames, 0.0f);

    resetPitchBuffers(*renderState);
    resetPitchBuffers(*pitchRightState);
    // Drops samples held from the previous allocation so they are not played after a rate or
    // format change.
    latencyAlignment.clear();
}

std::array<std::vector<float>*, 8> Kessrin_VinylExtensionAudioUnit::blockBuffers() {
    return {&renderState->namBlockA,     &renderState->namBlockB,      &renderState->vinylBlockBuf,
            &renderState->driveBlockBuf, &vinylRightState->vinylBlockBuf, &loFiRightState->namBlockA,
            &loFiRightState->namBlockB,  &filterRightState->driveBlockBuf};
}

void Kessrin_VinylExtensionAudioUnit::resetPitchBuffers(RenderState& s) {
    s.pitchBuf.assign(RenderState::kPitchBufLength, 0.0f);
    s.pitchDelayBuf.assign(RenderState::kPitchDelayBufLength, 0.0f);
    s.pitchWritePos = 0;
    // The read position starts half a buffer behind the write position. With a length of L,
    // writing starts at 0 and reading at L/2.
    s.pitchReadPos = static_cast<double>(RenderState::kPitchBufLength / 2);
    s.pitchDelayWritePos = 0;
    s.pitchLPF_z1 = 0;
    s.pitchLPF_z2 = 0;
}

void Kessrin_VinylExtensionAudioUnit::loadResourcesForAllocation() {
    loadHissBed();
    {
        std::lock_guard lock(modelLoadLock);
        // Cleared so the loads below start fresh and do not inherit the previous allocation's load
        // state.
        modelLoadState.reset();
    }
    crackleLoadDispatched.store(false);
    // Falls back to mode 0 when the tree has no effect-mode parameter. The current mode loads
    // first so it is ready soonest.
    const int64_t mode = effectModeParam ? effectModeFromValue(effectModeParam->value()) : 0;
    currentEffectMode.store(mode);
    loadModelsIfNeeded(mode);
    // Every other mode's resources too, kept until deallocation: a host that picks the mode only
    // in its first render call, or automates it while rendering faster than real time, would
    // otherwise get silence for as long as the loads take behind the render.
    for (const int64_t id : kAllResourceIds) loadModelsIfNeeded(id);
    // Set only after every load has finished. Until then it reads false.
    crackleLoadDispatched.store(true);
}

void Kessrin_VinylExtensionAudioUnit::deallocateRenderResources() {
    // The base class deallocates first. The queue sync then waits for any queued load before slots
    // are emptied, and collectAll runs after it, off the queue.
    AUAudioUnit::deallocateRenderResources();
    modelLoadQueue.sync([this] { releaseResourcesForDeallocation(); });
    resourcePublisher.collectAll();
}

void Kessrin_VinylExtensionAudioUnit::releaseResourcesForDeallocation() {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    for (std::vector<float>* buffer : blockBuffers()) std::vector<float>().swap(*buffer);
    {
        std::lock_guard lock(modelLoadLock);
        modelLoadState.reset();
    }
    // Publishing an empty value empties a slot through the same publisher the loaders use.
    auto clear = [this](auto& slots) {
        for (auto& slot : slots) resourcePublisher.publish(slot, {});
    };
    clear(renderState->vinylPlayers);
    clear(vinylRightState->vinylPlayers);
    clear(renderState->lofiBitPlayers);
    clear(loFiRightState->lofiBitPlayers);
    clear(renderState->drivePlayers);
    clear(filterRightState->drivePlayers);
    // The radio resources live in both renderState and radioRightState, so both are emptied,
    // including the history buffer.
    for (RenderState* s : {renderState.get(), radioRightState.get()}) {
        clear(s->radioBuffers);
        clear(s->staticBuffers);
        clear(s->radioAMIRs);
        resourcePublisher.publish(s->radioAMIRHistory, {});
    }
    clear(renderState->crackleBuffers);
    crackleLoadDispatched.store(false);
}

AUInternalRenderBlock Kessrin_VinylExtensionAudioUnit::internalRenderBlock() { return buildRenderBlock(); }

AUInternalRenderBlock Kessrin_VinylExtensionAudioUnit::buildRenderBlock() {
    // Requires ownership by a shared_ptr, as made by makeAudioUnit. The context gets both a strong
    // and a weak pointer to the unit.
    auto self = std::static_pointer_cast<Kessrin_VinylExtensionAudioUnit>(shared_from_this());
    auto context = std::make_shared<RenderContext>();
    context->unit = self;
    context->weakUnit = self;
    context->renderState = renderState;
    context->vinylRightState = vinylRightState;
    context->loFiRightState = loFiRightState;
    context->filterRightState = filterRightState;
    context->isolatorRightState = isolatorRightState;
    context->pitchRightState = pitchRightState;
    context->radioRightState = radioRightState;
    context->effectModeParam = effectModeParam;
    context->compressorParam = compressorParam;
    context->crackleParam = crackleParam;
    context->wowFlutterParam = wowFlutterParam;
    context->monoSumOnParam = monoSumOnParam;
    context->amFmModeParam = amFmModeParam;
    context->hissOnParam = hissOnParam;
    context->hissLevelParam = hissLevelParam;
    context->outputLevelParam = outputLevelParam;
    // Copied now, not read per render call. A block read before allocation keeps 44100 Hz or the
    // previous rate.
    context->sampleRate = renderSampleRate;
    context->nominalDelay = nominalDelay;
    context->latencyFrames = effectLatencyFrames(renderSampleRate);
    context->vinylProfileKnobValues = vinylProfileKnobValues;
    context->driveProfileKnobValues = driveProfileKnobValues;
    // The block holds the context by shared_ptr, and through it the render states, parameters and
    // the unit. The bus-number argument is unused.
    return [context](AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timestamp, AUAudioFrameCount frames,
                     NSInteger, AudioBufferList* output, const AURenderEvent* events,
                     const AURenderPullInputBlock* pull) {
        return context->render(flags, timestamp, frames, output, events, pull);
    };
}

void Kessrin_VinylExtensionAudioUnit::requestViewControllerWithCompletionHandler(
    std::function<void(std::shared_ptr<AUViewController>)> completion) {
    auto self = std::static_pointer_cast<AUAudioUnit>(shared_from_this());
    // Built on the main queue. The captured self keeps the unit alive until the controller is
    // handed over; a null completion is skipped.
    MainQueue::async([self, completion = std::move(completion)] {
        auto controller = std::make_shared<AudioUnitViewController>(
            std::nullopt, Bundle::containingAddress(addressInThisLibrary()));
        controller->audioUnit = self;
        if (completion) completion(controller);
    });
}

bool Kessrin_VinylExtensionAudioUnit::isModelReady(int64_t id) noexcept {
    // Answers without modelLoadLock, so the render thread can ask.
    return modelLoadState.isReadyLockFree(id);
}

void Kessrin_VinylExtensionAudioUnit::loadModelsIfNeeded(int64_t id) {
    uint64_t generation = 0;
    {
        std::lock_guard lock(modelLoadLock);
        // Returns at once when ModelLoadState refuses to begin this id.
        if (!modelLoadState.beginLoading(id)) return;
        // The generation current when the load began goes to finish, so ModelLoadState can tell
        // this load apart from one begun after a reset.
        generation = modelLoadState.generation;
    }
    // Runs outside the lock, so the file reads do not block other threads waiting on
    // modelLoadLock.
    loadModels(id);
    {
        std::lock_guard lock(modelLoadLock);
        modelLoadState.finish(id, generation);
    }
    // Collects after each id, not only at deallocation.
    resourcePublisher.collect();
}

void Kessrin_VinylExtensionAudioUnit::loadModels(int64_t id) {
    // Read once, so both channels of a mode load at the same rate.
    const double sampleRate = renderSampleRate;
    switch (id) {
        case 0:
            loadVinylModels(*renderState);
            loadVinylModels(*vinylRightState);
            break;
        case 1: {
            // One NamFileReads per load, so the left and right players share each file read.
            NamFileReads files;
            loadBitModels(*renderState, sampleRate, files);
            loadBitModels(*loFiRightState, sampleRate, files);
            break;
        }
        case 2: {
            NamFileReads files;
            loadDriveModels(*renderState, sampleRate, files);
            loadDriveModels(*filterRightState, sampleRate, files);
            break;
        }
        case 5:
            loadRadioBeds();
            loadStaticBeds();
            loadRadioImpulseResponses();
            break;
        case kCrackleResourceId: loadCrackleBeds(); break;
        // Ids without resources load nothing here, and isModelReady then depends on ModelLoadState
        // alone.
        default: break;
    }
}
