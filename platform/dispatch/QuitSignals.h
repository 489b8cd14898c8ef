#pragma once

#include <csignal>

// SIGTERM and SIGINT taken as the user's "Quit": while an instance lives, either signal only
// notes the request and wakes the main loop through its wake descriptor (an eventfd), and the
// loop's owner asks here on each turn and quits in its orderly way, as from its menu. A signal
// may land on any thread; the handler does nothing but set a flag and write to the descriptor.
// Made first thing in a program, before it has a loop: a signal that comes then is kept and
// wakes the loop as soon as there is one. One instance at a time; it puts the previous handlers
// back as it goes.
class QuitSignals {
public:
    // Takes the signals from now on, also where the process was started with them blocked.
    QuitSignals();
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // From now on a signal writes to `wakeFd`; one that came before is written at once.
    void wakeThrough(int wakeFd);
    // Whether a signal came since the last call.
    bool takeRequest();

private:
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};
