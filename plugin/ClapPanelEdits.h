#pragma once

#include "clap/events.h"
#include "clap/ext/params.h"
#include "clap/host.h"
#include "plugin/AudioUnitAdapter.h"
#include "plugin/EditorEditTarget.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tolvane::plugin {

// The panel's edits in a CLAP plug-in. A CLAP host hears of an edit only through the events the
// plug-in hands it in its next process or flush call, and a host that is not processing may save
// its session long before either. So each edit reaches the unit at once (the host's reads of the
// values and the state it saves hold it), is queued for the host as parameter events, gestures
// included and in order, and the host is asked for a flush when it is not processing. A state the
// host loads replaces what it was still to hear of: the values still queued are dropped, and the
// editor is shown what was loaded.
//
// Threads: the editor's calls, stateLoaded and mainThreadCallback on the main thread;
// processingStarted, processingStopped and sendTo on the audio thread, or sendTo on the main
// thread in a flush while inactive; CLAP never runs those three at once.
class ClapPanelEdits final : public EditorEditTarget {
public:
    // `host` is the host's own object, which must outlive this.
    ClapPanelEdits(AudioUnitAdapter& adapter, const clap_host_t* host);
    ClapPanelEdits(const ClapPanelEdits&) = delete;
    ClapPanelEdits& operator=(const ClapPanelEdits&) = delete;

    void editParameter(uint32_t index, bool started) override;
    void setParameterValue(uint32_t index, float value) override;
    void attachEditor(ValueSet valueSet) override;

    void processingStarted() noexcept;
    // Leaves the edits queued since the last process to a flush, asked for from the main thread.
    void processingStopped() noexcept;
    // Hands the queued edits to the host in order, as far as its list takes them; allocates
    // nothing and takes no lock.
    void sendTo(const clap_output_events_t* out) noexcept;
    // After the host loaded a state: values still queued are the host's no more.
    void stateLoaded();
    // The host's main-thread callback, which processingStopped may have asked for.
    void mainThreadCallback();

    // Edits queued between two process or flush calls. A value that follows a value of the same
    // parameter the host has not taken yet replaces it, so a drag takes one entry; past this,
    // values are sent as they stand, after the queue, and gestures are not heard of.
    static constexpr std::size_t kCapacity = 1024;

private:
    enum class Kind : uint8_t { gestureBegin, gestureEnd, value };
    struct Edit {
        Kind kind = Kind::value;
        uint32_t index = 0;
        uint32_t generation = 0;  // values of an earlier generation were replaced by a loaded state
        std::atomic<float> value{0};
        // Set by sendTo before it reads the value: a value that finds it set is queued anew.
        std::atomic<bool> taken{false};
    };

    void queue(Kind kind, uint32_t index, float value);
    bool replacedQueuedValue(uint32_t index, float value, uint32_t generation);
    bool anyQueued() const noexcept;
    void askForFlush();

    AudioUnitAdapter& adapter_;
    const clap_host_t* host_;
    // Single producer (the editor), single consumer (sendTo); the counters only grow.
    std::array<Edit, kCapacity> queue_{};
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> sent_{0};
    // Parameters whose value found the queue full: sent as the unit holds them.
    std::unique_ptr<std::atomic<bool>[]> overflowed_;
    std::atomic<uint32_t> generation_{0};
    std::atomic<bool> processing_{false};
    std::atomic<bool> flushAsked_{false};
    EditorEditTarget::ValueSet editor_;
};

}  // namespace tolvane::plugin
