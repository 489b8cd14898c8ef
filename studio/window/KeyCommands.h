#pragma once

#include <cstdint>

namespace tolvane::studio {

// Makes Ctrl+`letter` reach `window` (a top-level X11 window, over the Xlib connection
// `connection`) whichever of its descendants has the keyboard: its own children (sheet, alerts)
// and the effect's view, which another process owns and which would take the key otherwise.
// Caps Lock and Num Lock do not matter. False for a letter the keyboard has no key for.
bool grabControlKey(void* connection, uintptr_t window, char letter);

// Gives the keyboard to `window`, a viewable window of this connection's, so that when it goes
// the keyboard falls back to its parent: given the toolkit's way, it would fall to nowhere where
// no window manager steps in, and every key would be lost. False when the window is not viewable.
bool giveKeyboard(void* connection, uintptr_t window);

// The window that has the keyboard; 0 when none has it.
uintptr_t keyboardOwner(void* connection);

}  // namespace tolvane::studio
