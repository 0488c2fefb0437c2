// The import's last step: the prepared meeting handed to processing. It lives above
// both, so that the import itself does not depend on processing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/shell.h"
#include "core/state.h"
#include "meeting/records.h"

namespace tovalmie {

// The body of the "import_audio_file" command: `prepare_imported_meeting`, then
// "meeting-state-changed" for the marked meeting and `process_meeting` (without the
// low-memory allowance), whose result is returned unchanged: the meeting "ready", or
// "recorded" with its processing error; an error text only when processing could not
// start or store its results.
std::expected<Meeting, std::string> import_audio_worker(AppState& state, const Shell& shell,
                                                        const std::filesystem::path& source);

}  // namespace tovalmie
