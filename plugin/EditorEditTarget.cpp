/*
 * Each thread keeps its own chain of live offers, linked through outer_; current() reads the
 * target of the innermost one.
 */
#include "plugin/EditorEditTarget.h"

namespace tolvane::plugin {

namespace {
// The innermost offer alive on this thread.
thread_local EditorEditTargetOffer* currentOffer = nullptr;
}  // namespace

EditorEditTargetOffer::EditorEditTargetOffer(EditorEditTarget* target) : outer_(currentOffer), target_(target) {
    currentOffer = this;
}

// Restores the offer this one shadowed, so offers must end in the reverse order they began.
EditorEditTargetOffer::~EditorEditTargetOffer() { currentOffer = outer_; }

EditorEditTarget* EditorEditTargetOffer::current() { return currentOffer != nullptr ? currentOffer->target_ : nullptr; }

}  // namespace tolvane::plugin
