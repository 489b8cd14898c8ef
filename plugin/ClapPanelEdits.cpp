#include "plugin/ClapPanelEdits.h"

#include <utility>

namespace tolvane::plugin {

namespace {

clap_event_header_t eventHeader(uint32_t size, uint16_t type) {
    // Live: the panel's edits, not the host's automation played back.
    return {size, 0, CLAP_CORE_EVENT_SPACE_ID, type, CLAP_EVENT_IS_LIVE};
}

bool sendValue(const clap_output_events_t* out, uint32_t index, float value) noexcept {
    clap_event_param_value_t event{};
    event.header = eventHeader(sizeof event, CLAP_EVENT_PARAM_VALUE);
    event.param_id = index;
    event.note_id = -1;
    event.port_index = event.channel = event.key = -1;
    event.value = value;
    return out->try_push(out, &event.header);
}

bool sendGesture(const clap_output_events_t* out, uint32_t index, bool begins) noexcept {
    clap_event_param_gesture_t event{};
    event.header = eventHeader(sizeof event, begins ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END);
    event.param_id = index;
    return out->try_push(out, &event.header);
}

}  // namespace

ClapPanelEdits::ClapPanelEdits(AudioUnitAdapter& adapter, const clap_host_t* host)
    : adapter_(adapter), host_(host), overflowed_(std::make_unique<std::atomic<bool>[]>(adapter.parameterCount())) {}

void ClapPanelEdits::editParameter(uint32_t index, bool started) {
    if (index >= adapter_.parameterCount()) return;
    queue(started ? Kind::gestureBegin : Kind::gestureEnd, index, 0);
}

void ClapPanelEdits::setParameterValue(uint32_t index, float value) {
    if (index >= adapter_.parameterCount()) return;
    adapter_.setParameterValue(index, value);
    // The host hears the value the unit took, conformed to the parameter's range and steps.
    queue(Kind::value, index, adapter_.parameterValue(index));
}

void ClapPanelEdits::attachEditor(ValueSet valueSet) { editor_ = std::move(valueSet); }

bool ClapPanelEdits::replacedQueuedValue(uint32_t index, float value, uint32_t generation) {
    const std::size_t written = written_.load(std::memory_order_relaxed);
    if (written == sent_.load(std::memory_order_acquire)) return false;
    Edit& last = queue_[(written - 1) % kCapacity];
    if (last.kind != Kind::value || last.index != index || last.generation != generation) return false;
    last.value.store(value);
    // sendTo marks an entry taken before it reads the value: unmarked now, it reads this one.
    return !last.taken.load();
}

void ClapPanelEdits::queue(Kind kind, uint32_t index, float value) {
    const uint32_t generation = generation_.load();
    if (kind != Kind::value || !replacedQueuedValue(index, value, generation)) {
        const std::size_t at = written_.load(std::memory_order_relaxed);
        if (at - sent_.load(std::memory_order_acquire) < kCapacity) {
            Edit& edit = queue_[at % kCapacity];
            edit.kind = kind;
            edit.index = index;
            edit.generation = generation;
            edit.value.store(value, std::memory_order_relaxed);
            edit.taken.store(false, std::memory_order_relaxed);
            written_.store(at + 1, std::memory_order_release);
        } else if (kind == Kind::value) {
            overflowed_[index].store(true);
        }
    }
    askForFlush();
}

bool ClapPanelEdits::anyQueued() const noexcept {
    if (written_.load() != sent_.load()) return true;
    for (uint32_t i = 0; i < adapter_.parameterCount(); ++i)
        if (overflowed_[i].load()) return true;
    return false;
}

void ClapPanelEdits::askForFlush() {
    // A processing host hears of the edits in its next process call anyway. A stop that comes
    // after this check asks for the main thread, which asks then (see processingStopped).
    if (processing_.load() || flushAsked_.exchange(true)) return;
    const auto* params = static_cast<const clap_host_params_t*>(host_->get_extension(host_, CLAP_EXT_PARAMS));
    if (params != nullptr && params->request_flush != nullptr) params->request_flush(host_);
}

void ClapPanelEdits::processingStarted() noexcept { processing_.store(true); }

void ClapPanelEdits::processingStopped() noexcept {
    processing_.store(false);
    // The flush may only be asked for off the audio thread.
    if (anyQueued() && host_->request_callback != nullptr) host_->request_callback(host_);
}

void ClapPanelEdits::mainThreadCallback() {
    if (anyQueued()) askForFlush();
}

void ClapPanelEdits::sendTo(const clap_output_events_t* out) noexcept {
    if (out == nullptr) return;
    // Cleared first: an edit queued from here on asks again.
    flushAsked_.store(false);
    const uint32_t generation = generation_.load();
    const std::size_t written = written_.load(std::memory_order_acquire);
    std::size_t sent = sent_.load(std::memory_order_relaxed);
    for (; sent != written; ++sent) {
        Edit& edit = queue_[sent % kCapacity];
        edit.taken.store(true);
        bool pushed = true;
        if (edit.kind != Kind::value) pushed = sendGesture(out, edit.index, edit.kind == Kind::gestureBegin);
        else if (edit.generation == generation) pushed = sendValue(out, edit.index, edit.value.load());
        if (!pushed) break;  // the host's list is full: the rest waits for its next call
    }
    sent_.store(sent, std::memory_order_release);
    for (uint32_t i = 0; i < adapter_.parameterCount(); ++i) {
        // Read first: the exchange, a locked write, only for the rare value that found the queue full.
        if (!overflowed_[i].load(std::memory_order_relaxed) || !overflowed_[i].exchange(false)) continue;
        if (!sendValue(out, i, adapter_.parameterValue(i))) overflowed_[i].store(true);
    }
}

void ClapPanelEdits::stateLoaded() {
    generation_.fetch_add(1);
    for (uint32_t i = 0; i < adapter_.parameterCount(); ++i) overflowed_[i].store(false);
    if (!editor_) return;
    for (uint32_t i = 0; i < adapter_.parameterCount(); ++i) editor_(i, adapter_.parameterValue(i));
}

}  // namespace tolvane::plugin
