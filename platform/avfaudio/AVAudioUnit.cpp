/*
 * Turns a component description into a unit served by an extension process, either blocking in
 * instantiateNow or through a process-wide instantiation queue. The async overloads pack their
 * arguments into an Instantiation and queue a job, which calls instantiateNow and hands the
 * completion either the unit wrapped as an AVAudioUnit or the error. waitForInstantiations blocks
 * until jobs queued before it have run.
 */
#include "platform/avfaudio/AVAudioUnit.h"

#include "platform/dispatch/DispatchQueue.h"

namespace {

// Reads the four bytes from the most significant down, so 0x41424344 gives "ABCD"; any byte
// outside printable ASCII shows as '?', so the text always has four characters.
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<char>((code >> shift) & 0xFF);
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return text;
}

// Instantiations wait for a process to start; they run here, one at a time, off the caller's thread.
DispatchQueue& instantiationQueue() {
    static DispatchQueue queue("com.marlowen.tolvane.instantiation", DispatchQoS::userInitiated);
    return queue;
}

// Everything a queued job needs after the caller returns; the registry is a member by value, so
// the job holds its own copy rather than a reference to the caller's.
struct Instantiation {
    AudioComponentDescription description;
    AudioComponentInstantiationOptions options = 0;
    AVAudioUnitComponentManager registry;
    remote::RemoteAudioUnit::Options remoteOptions;
    AVAudioUnit::Completion completion;
};

}  // namespace

std::string describeComponent(const AudioComponentDescription& description) {
    return codeText(description.componentType) + " " + codeText(description.componentSubType) + " " +
           codeText(description.componentManufacturer);
}

std::shared_ptr<AUAudioUnit> AVAudioUnit::instantiateNow(const AudioComponentDescription& description,
                                                         AudioComponentInstantiationOptions options,
                                                         const AVAudioUnitComponentManager& registry,
                                                         remote::RemoteAudioUnit::Options remoteOptions, Error* error) {
    const auto components = registry.componentsMatchingDescription(description);
    if (components.empty()) {
        setError(error, std::string(kOSStatusErrorDomain), kAudioComponentErr_ComponentNotFound,
                 "no installed component matches " + describeComponent(description));
        return nullptr;
    }
    // Only the first match is launched, even when several components match; launch fills `error`
    // when it returns null.
    return remote::RemoteAudioUnit::launch(components.front().manifest(), options, remoteOptions, error);
}

// An empty block run synchronously returns only after the items queued ahead of it have finished.
void AVAudioUnit::waitForInstantiations() { instantiationQueue().sync([] {}); }

void AVAudioUnit::instantiateWithComponentDescription(const AudioComponentDescription& description,
                                                      AudioComponentInstantiationOptions options, Completion completion) {
    instantiateWithComponentDescription(description, options,
                                        AVAudioUnitComponentManager::sharedAudioUnitComponentManager(), {},
                                        std::move(completion));
}

void AVAudioUnit::instantiateWithComponentDescription(const AudioComponentDescription& description,
                                                      AudioComponentInstantiationOptions options,
                                                      const AVAudioUnitComponentManager& registry,
                                                      remote::RemoteAudioUnit::Options remoteOptions,
                                                      Completion completion) {
    auto job = std::make_unique<Instantiation>(
        Instantiation{description, options, registry, remoteOptions, std::move(completion)});
    // The job moves into a shared_ptr so the lambda capturing it can be copied.
    instantiationQueue().async([job = std::shared_ptr<Instantiation>(std::move(job))] {
        Error error;
        auto unit = instantiateNow(job->description, job->options, job->registry, job->remoteOptions, &error);
        // Without a completion the unit is still launched, then released when the job ends.
        if (!job->completion) return;
        if (unit) job->completion(std::make_shared<AVAudioUnit>(std::move(unit)), std::nullopt);
        else job->completion(nullptr, error);
    });
}
