// Exporting a three-hour meeting (2,000 segments, a summary, action items and custom
// notes) to every document format, file written included. The goal is under 100 ms
// per format on one core. The audio-track copy is measured too, for a three-hour 16 kHz
// mix (about 346 MB): it is a file-to-file copy, bound by the file system.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "meeting/export_docx.h"
#include "meeting/export_pdf.h"
#include "meeting/exports.h"
#include "util/fs.h"

namespace {

namespace fs = std::filesystem;
using tovalmie::Meeting;
using tovalmie::TranscriptSegment;

// Five benchmarks draw on one lazily built Fixture, so they export the same meeting and segments,
// each into its own file in a shared temporary folder. The text and Markdown loops render a string
// and then write it, the PDF and DOCX renderers write their file themselves, and the audio loop
// copies a track made beforehand. Each timed loop aborts the process on a failed export, so a
// failure cannot pass for a fast run. After the loop, the size of the file on disk becomes the
// "bytes" counter.
constexpr double kMeetingSeconds = 3 * 3600.0;
constexpr int kSegmentCount = 2000;

constexpr const char* kWords[] = {
    "budget",  "review", "quarter", "the",     "team",    "should", "ship",    "before",   "Friday",  "numbers",
    "customer", "we",    "need",    "to",      "plan",    "release", "and",    "follow",   "up",      "with",
    "design",  "notes",  "agreed",  "deadline", "risk",   "é",       "migration", "server", "testing", "launch",
};

// A sentence of `words` pseudo-random words, so the compressor sees text of a real size.
std::string sentence(unsigned& seed, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    // The seed is the caller's, so successive calls continue one sequence, and unsigned arithmetic
    // wraps modulo 2^32 by definition.
    seed = seed * 1664525u + 1013904223u;
    if (i > 0) text.push_back(' ');
    // The word comes from the upper bits because the low bits of a generator with a power-of-two
    // modulus repeat after short cycles.
    text.append(kWords[(seed >> 16) % std::size(kWords)]);
  }
  text.push_back('.');
  return text;
}

struct Fixture {
  Meeting meeting;
  std::vector<TranscriptSegment> segments;
  fs::path folder;

  Fixture() {
    unsigned seed = 42;
    meeting.id = "bench";
    meeting.title = "Quarterly planning (all hands)";
    meeting.started_at = "2025-03-04T09:30:00+00:00";
    meeting.duration_seconds = kMeetingSeconds;
    // 10,800 s over 2,000 segments gives 5.4 s each: segment 0 spans 0 to 5.4 and the last one
    // ends at 10,800, the meeting's duration.
    const double step = kMeetingSeconds / kSegmentCount;
    for (int i = 0; i < kSegmentCount; ++i) {
      // Lengths cycle from 20 to 44 words, 32 on average, so the transcript holds 64,000 words.
      const std::string text = sentence(seed, 20 + i % 25);
      segments.push_back({i * step, (i + 1) * step, text, fmt::format("Speaker {}", i % 4 + 1)});
      // The separator goes before every segment but the first, so the transcript is the segment
      // texts joined by single spaces.
      if (i > 0) meeting.transcript.push_back(' ');
      meeting.transcript.append(text);
    }
    meeting.summary = sentence(seed, 40) + " " + sentence(seed, 40) + " " + sentence(seed, 40);
    for (int i = 0; i < 8; ++i) meeting.action_items.push_back("Action item: " + sentence(seed, 12));
    meeting.local_notes = {{"summary_prompt", "## Summary\n" + sentence(seed, 60)},
                           {"custom_prompt", sentence(seed, 80) + "\n" + sentence(seed, 80)},
                           {"note-1", sentence(seed, 120)}};

    std::string pattern = (fs::temp_directory_path() / "tovalmie-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and the
    // folder's name can only be taken from it afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  // Built on the first call and destroyed at normal exit, so the files in its folder outlast a
  // single benchmark function.
  static Fixture f;
  return f;
}

void BM_ExportText(benchmark::State& state) {
  // Fetched before the loop, so building the fixture is never timed.
  Fixture& f = fixture();
  const fs::path path = f.folder / "meeting.txt";
  for (auto _ : state)
    if (!tovalmie::write_file(path, tovalmie::render_meeting_text(f.meeting, f.segments))) std::abort();
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ExportText)->Unit(benchmark::kMillisecond);

void BM_ExportMarkdown(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path path = f.folder / "meeting.md";
  for (auto _ : state)
    if (!tovalmie::write_file(path, tovalmie::render_meeting_markdown(f.meeting, f.segments))) std::abort();
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ExportMarkdown)->Unit(benchmark::kMillisecond);

void BM_ExportPdf(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path path = f.folder / "meeting.pdf";
  for (auto _ : state)
    if (!tovalmie::render_meeting_pdf(f.meeting, f.segments, path)) std::abort();
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ExportPdf)->Unit(benchmark::kMillisecond);

void BM_ExportDocx(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path path = f.folder / "meeting.docx";
  for (auto _ : state)
    if (!tovalmie::render_meeting_docx(f.meeting, f.segments, path)) std::abort();
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_ExportDocx)->Unit(benchmark::kMillisecond);

// A three-hour 16 kHz mono mix: 44-byte header and 2 bytes a sample (the content does
// not matter to a copy).
void BM_ExportAudioTrack(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path track = f.folder / "meeting.wav";
  // The library may call this function several times while it settles the iteration count; the
  // track is written only the first time.
  if (!fs::exists(track)) {
    // 44 + 10,800 * 16,000 * 2 = 345,600,044 bytes, held in memory only within this block and
    // released before the timed loop.
    const std::string bytes(44 + static_cast<std::size_t>(kMeetingSeconds) * 16000 * 2, '\x01');
    if (!tovalmie::write_file(track, bytes)) std::abort();
  }
  const fs::path destination = f.folder / "export.wav";
  for (auto _ : state)
    if (!tovalmie::copy_audio_track(track.string(), destination)) std::abort();
  state.counters["bytes"] = static_cast<double>(fs::file_size(destination));
}
BENCHMARK(BM_ExportAudioTrack)->Unit(benchmark::kMillisecond);

}  // namespace
