/*
 * Looks up a stored meeting, checks the requested format and destination, and hands the work to
 * the renderer or audio copy for that format. export_meeting holds the library lock while it reads
 * the records and, for documents, until the file is written; for audio it takes only the track's
 * path out of the locked block and copies afterwards. check_export_destination runs before
 * anything is written and compares paths with links resolved on both sides. The write helpers turn
 * a failed write into the message of their format.
 */
#include "meeting/export_meeting.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "meeting/export_captions.h"
#include "meeting/export_docx.h"
#include "meeting/export_pdf.h"
#include "meeting/exports.h"
#include "meeting/jobs.h"
#include "meeting/records.h"
#include "util/paths.h"

namespace tovalmie {

namespace fs = std::filesystem;

namespace {

// A new value needs a row in kFormats and either a case in write_transcript_format or a place in
// is_audio and audio_track_path. Both switches have a default branch, so a forgotten case still
// compiles.
enum class Format { Markdown, Text, Docx, Pdf, Srt, Vtt, Json, MixedAudio, MicrophoneAudio, SystemAudio };

struct FormatId {
  std::string_view id;
  Format format;
};

// The size has to equal the number of rows: a larger one would add value-initialised rows, whose
// empty id maps to Markdown, the enumerator with value zero.
constexpr std::array<FormatId, 10> kFormats = {{
    {"markdown", Format::Markdown},
    {"text", Format::Text},
    {"docx", Format::Docx},
    {"pdf", Format::Pdf},
    {"srt", Format::Srt},
    {"vtt", Format::Vtt},
    {"json", Format::Json},
    {"mixed_audio", Format::MixedAudio},
    {"microphone_audio", Format::MicrophoneAudio},
    {"system_audio", Format::SystemAudio},
}};

std::optional<Format> find_format(std::string_view id) {
  const auto it = std::ranges::find(kFormats, id, &FormatId::id);
  if (it == kFormats.end()) return std::nullopt;
  return it->format;
}

// A path with links resolved as far as it exists, without a trailing separator.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // When the file system cannot be consulted, the path is only normalised as text and its links
  // stay unresolved.
  if (ec) out = path.lexically_normal();
  // "/data/" has an empty last component, which would stop is_within from matching "/data/x", so
  // it is cut to "/data". The root itself is left alone.
  if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

bool is_within(const fs::path& path, const fs::path& root) {
  // An empty root has no component that could mismatch, so without this test it would contain
  // every path.
  if (root.empty()) return false;
  // Compares whole components, not characters: "/data/app" contains itself and "/data/app/x" but
  // not "/data/app2".
  const auto [in_root, in_path] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return in_root == root.end();
}

std::unexpected<std::string> fail(std::string_view text, const std::string& cause) {
  return std::unexpected(fmt::format(fmt::runtime(text), cause));
}

// Writes a whole document, its failure worded by `failed` ("Failed to export ...: {}").
std::expected<void, std::string> write_document(const fs::path& destination, std::string_view bytes,
                                                std::string_view failed) {
  if (auto written = write_export_file(destination, bytes); !written)
    return fail(failed, written.error().os_error);
  return {};
}

std::expected<void, std::string> write_pdf(const fs::path& destination, const Meeting& meeting,
                                           const std::vector<TranscriptSegment>& segments) {
  auto document = pdf_document(pdf_meeting_lines(meeting, segments));
  // The document's own error is passed on unchanged; only a failed write is worded by
  // kPdfWriteFailed.
  if (!document) return std::unexpected(std::move(document.error()));
  return write_document(destination, *document, kPdfWriteFailed);
}

std::expected<void, std::string> write_docx(const fs::path& destination, const Meeting& meeting,
                                            const std::vector<TranscriptSegment>& segments) {
  auto package = docx_package(docx_document_xml(meeting, segments));
  if (!package) return std::unexpected(std::move(package.error()));
  if (auto written = write_export_file(destination, *package); !written) {
    // Nothing reached the destination before the rename: a failure to create the
    // temporary file is the document's creation failing.
    const bool created = written.error().step != AtomicWriteStep::Create;
    return fail(created ? kDocxFinishFailed : kDocxCreateFailed, written.error().os_error);
  }
  return {};
}

std::expected<void, std::string> write_transcript_format(Format format, const fs::path& destination,
                                                         const Meeting& meeting,
                                                         const std::vector<TranscriptSegment>& segments) {
  switch (format) {
    case Format::Markdown:
      return write_document(destination, render_meeting_markdown(meeting, segments), kExportMarkdownFailed);
    case Format::Text: return write_document(destination, render_meeting_text(meeting, segments), kExportTextFailed);
    case Format::Docx: return write_docx(destination, meeting, segments);
    case Format::Pdf: return write_pdf(destination, meeting, segments);
    case Format::Srt: return write_document(destination, render_meeting_srt(segments), kExportCaptionsFailed);
    case Format::Vtt: return write_document(destination, render_meeting_vtt(segments), kExportCaptionsFailed);
    case Format::Json: return write_document(destination, render_meeting_json(meeting, segments), kExportJsonFailed);
    // Reached only by the audio values, which export_meeting sends to copy_audio_track instead.
    default: return std::unexpected(std::string(kUnsupportedExportFormat));
  }
}

std::optional<std::string> audio_track_path(Format format, const Meeting& meeting) {
  switch (format) {
    case Format::MixedAudio: return meeting.mixed_audio_path;
    case Format::MicrophoneAudio: return meeting.microphone_path;
    // Any value other than the two above yields the system track, so callers test is_audio first.
    default: return meeting.system_audio_path;
  }
}

bool is_audio(Format format) {
  return format == Format::MixedAudio || format == Format::MicrophoneAudio || format == Format::SystemAudio;
}

}  // namespace

std::vector<fs::path> own_folders() { return {app_data_dir(), models_dir(), log_dir()}; }

std::expected<void, std::string> check_export_destination(const fs::path& destination,
                                                          const std::vector<fs::path>& own) {
  // Comes first because the stat call below takes a C string, which would end at the NUL and
  // examine a different path.
  if (path_holds_nul(destination.native())) return std::unexpected(std::string(kExportDestinationHoldsNul));
  if (!destination.is_absolute()) return std::unexpected(std::string(kExportDestinationNotAbsolute));
  // The write follows a link at the destination and replaces what it points to, so the
  // check looks where the links lead.
  const fs::path followed = follow_final_links(destination);
  const fs::path name = followed.filename();
  // An ordinary name is appended to its resolved folder. An empty name, "." or ".." needs the
  // whole path resolved: left as "/a/b/..", it would count as inside "/a/b" although it means
  // "/a".
  const fs::path target =
      name.empty() || name == "." || name == ".." ? resolved(followed) : resolved(followed.parent_path()) / name;
  // The folders are resolved as well, since one reached through a link would otherwise never match
  // the resolved target.
  for (const fs::path& folder : own)
    if (is_within(target, resolved(folder))) return std::unexpected(std::string(kExportDestinationOwnFolder));
  // A missing destination (a dangling link too) is created; a failing status is left to
  // the write, which reports it.
  struct stat existing{};
  if (::stat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return std::unexpected(std::string(kExportDestinationNotAFile));
  return {};
}

std::expected<void, std::string> export_meeting(Guarded<LibraryState>& library, std::string_view meeting_id,
                                                std::string_view format_id, const std::string& destination,
                                                const std::vector<fs::path>& own) {
  const fs::path target(destination);
  // Lives outside the locked block so that the path survives the unlock; `db` refers into the
  // locked state and must not leave the block.
  std::optional<std::string> track;
  {
    auto locked = library.lock();
    Connection& db = locked->db;
    const std::optional<Meeting> meeting = query_meeting(db, meeting_id);
    if (!meeting) return std::unexpected(std::string(kMeetingNotFound));
    const std::optional<Format> format = find_format(format_id);
    if (!format) return std::unexpected(std::string(kUnsupportedExportFormat));
    if (auto checked = check_export_destination(target, own); !checked) return checked;
    if (!is_audio(*format)) {
      // Loaded only for documents, and under the same lock as the meeting, so no other holder of
      // the lock can change the records between the two reads.
      auto segments = query_transcript_segments(db, meeting_id);
      if (!segments) return std::unexpected(std::move(segments.error()));
      return write_transcript_format(*format, target, *meeting, *segments);
    }
    track = audio_track_path(*format, *meeting);
  }
  // The copy runs without the lock: the recorder and the page need it meanwhile.
  return copy_audio_track(track, target);
}

}  // namespace tovalmie
