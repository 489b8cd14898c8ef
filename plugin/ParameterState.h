#pragma once

#include "platform/foundation/Error.h"
#include "plugin/AudioUnitAdapter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::plugin {

// A saved state is a few hundred bytes; a document far larger is not one of ours.
inline constexpr std::size_t kLargestParameterState = std::size_t{64} << 10;

enum class StateReading { complete, tooLarge, failed };

// Reads a state a host hands over whole into `bytes`, but never more than kLargestParameterState
// of it: a larger one is refused before it is taken in. `readChunk(buffer, size)` gives the bytes
// it read, 0 at the end and less than 0 on failure.
template <class ReadChunk>
StateReading readBoundedState(ReadChunk readChunk, std::string& bytes) {
    char chunk[4096];
    for (;;) {
        const int64_t n = readChunk(chunk, static_cast<int64_t>(sizeof chunk));
        if (n < 0) return StateReading::failed;
        if (n == 0) return StateReading::complete;
        bytes.append(chunk, static_cast<std::size_t>(std::min<int64_t>(n, sizeof chunk)));
        if (bytes.size() > kLargestParameterState) return StateReading::tooLarge;
    }
}

// Why a state was refused, for the log.
inline std::string stateRefusal(StateReading reading) {
    return reading == StateReading::tooLarge
               ? "larger than " + std::to_string(kLargestParameterState) + " bytes: refused whole, nothing changed"
               : "the host's stream failed while it was read: nothing changed";
}

// The settings a host stores for a plug-in whose format keeps no parameter values of its own
// (CLAP): every parameter by its stable symbol, as a small JSON document
//   {"format": "tolvane-parameters", "version": 1, "parameters": {"compressor": 50, ...}}.
std::string saveParameterState(const AudioUnitAdapter& adapter);

// Applies a stored document: each known symbol takes its value (conformed to the parameter's
// range and steps, as a host change is); symbols the plug-in does not know are ignored and
// parameters the document lacks keep their value. A document that is not one of ours (larger than
// kLargestParameterState, nested deeper than kMaxJSONNesting, or of another format), or holds a
// value that is not a finite number, changes nothing and gives false with the reason.
bool loadParameterState(AudioUnitAdapter& adapter, std::string_view document, Error* error);

}  // namespace tolvane::plugin
