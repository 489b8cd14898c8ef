#pragma once

#include <cstdint>
#include <functional>

namespace tolvane::plugin {

// Where an editor sends the panel's edits when a format's glue takes them itself instead of the
// plug-in framework's queue, which some hosts empty only when they process: the glue applies
// them at once, so the host reads and saves them before it processes. The glue in turn tells the
// editor of values set on the plug-in's side that the framework would not pass on (a state the
// host loaded). Main thread only.
class EditorEditTarget {
public:
    using ValueSet = std::function<void(uint32_t index, float value)>;

    // The panel's gesture on parameter `index` begins or ends.
    virtual void editParameter(uint32_t index, bool started) = 0;
    // The panel sets parameter `index`.
    virtual void setParameterValue(uint32_t index, float value) = 0;
    // The editor that sends here hears of values set on the plug-in's side through `valueSet`
    // until it goes (an empty function).
    virtual void attachEditor(ValueSet valueSet) = 0;

protected:
    ~EditorEditTarget() = default;
};

// Offers a target to the editor created next on this thread: the framework builds the editor
// deep inside its own glue, with no way to hand it anything, but on the thread the glue's call
// came in on. While an offer is alive on a thread, `current()` on it gives the offered target.
class EditorEditTargetOffer {
public:
    explicit EditorEditTargetOffer(EditorEditTarget* target);
    ~EditorEditTargetOffer();
    EditorEditTargetOffer(const EditorEditTargetOffer&) = delete;
    EditorEditTargetOffer& operator=(const EditorEditTargetOffer&) = delete;

    // The innermost target offered on this thread; null when none is (every format but CLAP).
    static EditorEditTarget* current();

private:
    EditorEditTargetOffer* outer_;
    EditorEditTarget* target_;
};

}  // namespace tolvane::plugin
