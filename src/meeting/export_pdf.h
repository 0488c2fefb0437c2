// The PDF export: a small PDF 1.4 file built by hand, with no PDF library.
//
// The document is monospaced text in the standard Courier font (every reader has it)
// on US Letter pages, in Windows-1252. Layout of the file, all ASCII with "\n" line ends:
//   "%PDF-1.4"
//   object 1 catalog, object 2 page tree, then per page k (from 0) the page (3 + 2k) and
//   its content stream (4 + 2k), and the font last (2P + 3), so N = 2P + 3 objects
//   "xref" table of N + 1 twenty-byte entries, trailer, "startxref", "%%EOF" (no "\n")
// A page holds 48 visual lines: a logical line is wrapped at 82 characters (counted as
// Unicode scalar values), between words where it can, inside a longer word where not.
// Every character is written as an octal escape of its Windows-1252 byte, so
// parentheses and backslashes need no other escaping. A character outside
// Windows-1252 (or a control character) fails the whole export before anything is
// written: the user is sent to a format that keeps every character.
//
// Threads: pure functions, callable from any thread; `render_meeting_pdf` touches only
// its destination file and takes no lock (the export command holds the library lock).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::string_view kPdfUnrepresentableText =
    "PDF export cannot represent some characters in this meeting. Export as Word (.docx), text, or Markdown to "
    "preserve the full text.";
inline constexpr std::string_view kPdfWriteFailed = "Failed to export PDF: {}";

inline constexpr std::size_t kPdfLineWidth = 82;
inline constexpr std::size_t kPdfLinesPerPage = 48;

// The visual lines of one logical line: words (runs without Unicode white space) joined
// by single blanks while the line stays within 82 characters; a word longer than that
// is cut into pieces of 82. An empty or all-blank line gives one empty visual line.
std::vector<std::string> wrap_pdf_line(std::string_view line);

// The whole PDF file for these logical lines (wrapped, cut into pages of 48), or
// `kPdfUnrepresentableText` when a character has no Windows-1252 byte.
std::expected<std::string, std::string> pdf_document(const std::vector<std::string>& logical_lines);

// The logical lines of a meeting: title, "Recorded {started_at} | {duration}", then
// SUMMARY, ACTION ITEMS, the custom notes and TRANSCRIPT, each after an empty line;
// one "[hh:mm:ss.mmm] {speaker or "Speaker"}: {text}" line per segment.
std::vector<std::string> pdf_meeting_lines(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

// Builds the document in memory and writes it to `destination` in one write (created
// with mode 0600 or truncated). Errors: `kPdfUnrepresentableText` (nothing written) and
// "Failed to export PDF: {os error}".
std::expected<void, std::string> render_meeting_pdf(const Meeting& meeting,
                                                    const std::vector<TranscriptSegment>& segments,
                                                    const std::filesystem::path& destination);

}  // namespace tovalmie
