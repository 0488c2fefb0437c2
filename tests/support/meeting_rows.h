// Rows for meeting-library tests: a library in a temporary data folder, and writers
// that store a whole Meeting or segment the way the recorder and processing do.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "meeting/library.h"
#include "meeting/page_json.h"
#include "meeting/records.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovalmie::testing {

// A meeting with every text field set and the optional ones absent.
inline Meeting sample_meeting(std::string id, std::string started_at = "2025-03-04T09:30:00+00:00") {
  Meeting meeting;
  meeting.id = std::move(id);
  meeting.title = "Weekly sync";
  meeting.status = "ready";
  meeting.started_at = started_at;
  meeting.duration_seconds = 61.5;
  meeting.microphone_path = "/data/m/microphone.wav";
  meeting.system_audio_path = "/data/m/system-audio.wav";
  meeting.created_at = std::move(started_at);
  return meeting;
}

// sample_meeting with another id and duration, as processing reports its progress.
inline Meeting meeting_lasting(std::string id, double duration_seconds) {
  Meeting meeting = sample_meeting(std::move(id));
  meeting.duration_seconds = duration_seconds;
  return meeting;
}

inline void insert_meeting(Connection& db, const Meeting& m) {
  static const std::string sql = std::string("INSERT INTO meetings (") + std::string(kMeetingColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
                                 "?17, ?18, ?19, ?20)";
  run_sql(db, sql, m.id, m.title, m.status, m.started_at, m.ended_at, m.duration_seconds, m.microphone_path,
          m.system_audio_path, m.mixed_audio_path, m.transcript, m.summary, serialize_string_list(m.action_items),
          serialize_note_map(m.local_notes), m.processing_error, m.created_at, m.template_id, m.transcription_model,
          m.language, m.auto_summary ? 1 : 0, serialize_highlights(m.highlights));
}

inline void insert_segment(Connection& db, std::string_view meeting_id, const TranscriptSegment& s) {
  run_sql(db,
          "INSERT INTO transcript_segments (meeting_id, start_seconds, end_seconds, text, speaker) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          meeting_id, s.start_seconds, s.end_seconds, s.text, s.speaker);
}

// The earlier product's library with its last transaction still in "-wal", as a crash
// leaves it: copies of the files taken while the connection was open.
inline void write_legacy_library_with_wal(const std::filesystem::path& legacy, const Meeting& meeting) {
  TempDir live;
  auto opened = open_meeting_library(live.path());
  ASSERT_TRUE(opened) << opened.error();
  run_sql(opened->db, "PRAGMA journal_mode=WAL");
  run_sql(opened->db, "PRAGMA wal_autocheckpoint=0");
  insert_meeting(opened->db, meeting);
  std::filesystem::create_directories(legacy);
  for (const char* name : {"meetings.sqlite3", "meetings.sqlite3-wal"})
    std::filesystem::copy_file(live.path() / name, legacy / name);
}

// A freshly opened library in its own data folder.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_meeting_library(tmp_.path());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->library_error, std::nullopt);
    db_.emplace(std::move(opened->db));
  }

  Connection& db() { return *db_; }

  TempDir tmp_;
  std::optional<Connection> db_;
};

}  // namespace tovalmie::testing
