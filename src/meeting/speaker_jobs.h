// What is left of automatic speaker labelling in this version: the page still reads a
// speed estimate and the speaker job rows, and may cancel a speaker job.
//
// The estimate is the median of `elapsed_seconds / audio_seconds` over the 20 newest
// `speaker_job_timings` rows (highest id first), counting only finite ratios above 0;
// for an even count the upper middle value. With none, or when the query fails, it is
// 0.35 and not measured.
//
// Threads and locks: `speaker_labeling_state` takes the library lock for both of its
// reads. `cancel_speaker_labeling` takes the speaker-jobs lock, releases it, and only
// then takes the library lock; it emits after releasing both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/shell.h"
#include "core/state.h"
#include "db/sqlite.h"
#include "meeting/jobs.h"

namespace tovalmie {

inline constexpr double kDefaultSpeakerRate = 0.35;
inline constexpr std::string_view kSpeakerJobChangedEvent = "speaker-job-changed";

struct SpeakerRate {
  double rate = kDefaultSpeakerRate;
  bool measured = false;
};

// The estimate above. Needs the library lock.
SpeakerRate speaker_labeling_rate(Connection& db);

// {"rate":…,"measured":…,"jobs":[the "speakers" rows of the 30 most recent jobs]}.
std::string speaker_labeling_state(AppState& state);

// Drops `meeting_id` from the speaker queue. When it is the running job, sets
// `speaker_cancel`; otherwise marks its "speakers" job row "cancelled" (a meeting that
// does not exist is ignored) and sends "speaker-job-changed"
// {"meetingId":…,"message":null,"status":"cancelled"} (a failed emit is ignored).
void cancel_speaker_labeling(AppState& state, const Shell& shell, std::string_view meeting_id);

}  // namespace tovalmie
