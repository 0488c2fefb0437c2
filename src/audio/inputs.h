// What the sound server says about the microphones, for the settings page and the
// permission check: the inputs by name, and whether any microphone is there at all.
//
// Inputs are the server's sources that are not monitors (a monitor carries what the
// speakers play), named by their description: the names the microphone capture opens
// by (audio/microphone.h). The default input is the server's default source, matched
// by description byte for byte, so two sources that share its description are both
// marked default. Linux asks no per-program consent for the microphone outside
// sandboxes, so "granted" means only that the server answered and has a microphone.
//
// Every call opens its own short connection and keeps within `kInputProbeLimit` in
// all, so an unreachable or stuck server costs at most that long.
//
// Threads: any thread but a sound-server loop's own; the commands call them on the
// main thread, which they block for at most the limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

inline constexpr std::chrono::milliseconds kInputProbeLimit{2000};

struct AudioInput {
  std::string name;
  bool is_default = false;

  bool operator==(const AudioInput&) const = default;
};

// The inputs in the server's order; empty when the server cannot be reached or
// listed in time. The default is not moved to the front.
std::vector<AudioInput> list_audio_inputs(std::chrono::milliseconds limit = kInputProbeLimit);

// "granted" when the server answers in time and lists at least one input, else
// "unknown".
std::string_view probe_microphone_permission(std::chrono::milliseconds limit = kInputProbeLimit);

// Compact JSON: [{"name":…,"is_default":…},…].
std::string serialize_audio_inputs(const std::vector<AudioInput>& inputs);

}  // namespace tovalmie
