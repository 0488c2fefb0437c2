// The Word export: a minimal Office Open XML word-processing package written by hand.
//
// The package is a ZIP archive (written with libzip) of five parts in this order:
//   [Content_Types].xml (539 bytes), _rels/.rels (280), word/_rels/document.xml.rels
//   (265), word/styles.xml (468; paragraph styles Normal, Title 18 pt bold and Heading1
//   14 pt bold), word/document.xml (generated: one paragraph per line of text, US
//   Letter pages with 0.75-inch margins).
// Every entry is deflated, dated 1980-01-01 00:00:00 (the format's earliest time),
// marked as a regular file with mode 0644 and carries no extra fields.
//
// Unlike the PDF export every character is kept, except those XML 1.0 does not allow
// (controls other than tab, line feed and carriage return; U+FFFE, U+FFFF), which no
// word processor would open; an ill-formed UTF-8 piece becomes U+FFFD.
//
// The archive is built whole in memory before the destination is touched, so a
// failure while building it leaves an existing file at that path as it was.
//
// Threads: pure functions, callable from any thread; `render_meeting_docx` touches only
// its destination file and takes no lock (the export command holds the library lock).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/records.h"

namespace tovalmie {

inline constexpr std::string_view kDocxCreateFailed = "Failed to create Word document: {}";
inline constexpr std::string_view kDocxFinishFailed = "Failed to finish Word document: {}";

// One `w:p` element: the style (when given) as `w:pPr/w:pStyle`, then one run with one
// `w:t xml:space="preserve"` holding `text` with the characters XML forbids dropped and
// & < > " ' escaped.
std::string docx_paragraph(std::string_view text, std::optional<std::string_view> style = std::nullopt);

// The whole word/document.xml of a meeting: title (Title), "Recorded {started_at} ·
// {duration}", the Summary, Action items, custom note and Transcript headings
// (Heading1) each followed by its lines as Normal paragraphs.
std::string docx_document_xml(const Meeting& meeting, const std::vector<TranscriptSegment>& segments);

// The bytes of the ZIP archive holding the four fixed parts and `document_xml`. The
// error is libzip's own text, or "Failed to finish Word document: {}" when the archive
// cannot be completed.
std::expected<std::string, std::string> docx_package(std::string_view document_xml);

// Builds the package in memory, then creates or truncates `destination` (mode 0600 when
// created) and writes it. Errors: the package's errors above (destination untouched),
// "Failed to create Word document: {os error}" when the file cannot be opened (nothing
// written), "Failed to finish Word document: {os error}" when writing it fails.
std::expected<void, std::string> render_meeting_docx(const Meeting& meeting,
                                                     const std::vector<TranscriptSegment>& segments,
                                                     const std::filesystem::path& destination);

}  // namespace tovalmie
