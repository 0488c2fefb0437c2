// The import's last step, apart from its preparation: hands the new meeting to
// processing, which the command's reply waits for.
#include "processing/audio_import_worker.h"

#include <utility>

#include "meeting/page_json.h"
#include "processing/processing.h"
#include "recording/audio_import.h"

namespace tovalmie {

std::expected<Meeting, std::string> import_audio_worker(AppState& state, const Shell& shell,
                                                        const std::filesystem::path& source) {
  auto meeting = prepare_imported_meeting(state, source);
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  // The page shows the new meeting at once; a failed emit only loses that notice.
  (void)emit_meeting_state_changed(shell, *meeting);
  // A failed or cancelled run comes back as the meeting "recorded" with its error.
  return process_meeting(std::move(*meeting), state, shell, false);
}

}  // namespace tovalmie
