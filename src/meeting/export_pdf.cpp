/*
 * Lays a meeting out as plain text lines and assembles a complete PDF from them in memory.
 * pdf_meeting_lines collects the logical lines; pdf_document wraps them with wrap_pdf_line, cuts
 * them into pages, encodes each page with page_content, and then writes the objects and the
 * cross-reference table. All page contents are encoded before the first object is written, so a
 * character the font encoding lacks ends the work early. Object numbers are computed ahead and
 * must agree with the order in which objects are appended.
 */
#include "meeting/export_pdf.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "meeting/exports.h"
#include "meeting/text_files.h"
#include "util/fs.h"
#include "util/text.h"

namespace tovalmie {

namespace {

// Text starts 54 points from the left and 756 from the bottom, in 10-point type with 14 points
// between lines. A Courier character is 6 points wide, so 93 of them reach the right edge (612 -
// 54 = 558); kPdfLineWidth and kPdfLinesPerPage have to suit these numbers.
constexpr std::string_view kPageContentStart = "BT /F1 10 Tf 54 756 Td 14 TL ";
constexpr std::string_view kPageContentEnd = "ET";
// WinAnsiEncoding has to stay in step with windows1252_byte, which picks the bytes. Courier is one
// of the standard PDF fonts, so no font data is embedded.
constexpr std::string_view kFontObject = "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>";

// The characters Windows-1252 places at 0x80-0x9F, and their bytes. The five unused
// bytes of that range (0x81, 0x8D, 0x8F, 0x90, 0x9D) have no character.
constexpr std::array<std::pair<char32_t, unsigned char>, 27> kWindows1252High = {{
    {U'\u20AC', 0x80}, {U'\u201A', 0x82}, {U'\u0192', 0x83}, {U'\u201E', 0x84}, {U'\u2026', 0x85},
    {U'\u2020', 0x86}, {U'\u2021', 0x87}, {U'\u02C6', 0x88}, {U'\u2030', 0x89}, {U'\u0160', 0x8A},
    {U'\u2039', 0x8B}, {U'\u0152', 0x8C}, {U'\u017D', 0x8E}, {U'\u2018', 0x91}, {U'\u2019', 0x92},
    {U'\u201C', 0x93}, {U'\u201D', 0x94}, {U'\u2022', 0x95}, {U'\u2013', 0x96}, {U'\u2014', 0x97},
    {U'\u02DC', 0x98}, {U'\u2122', 0x99}, {U'\u0161', 0x9A}, {U'\u203A', 0x9B}, {U'\u0153', 0x9C},
    {U'\u017E', 0x9E}, {U'\u0178', 0x9F},
}};

std::optional<unsigned char> windows1252_byte(char32_t c) {
  // In these two ranges the Windows-1252 byte equals the code point. Control characters, 0x7F
  // included, have no byte here and make the encoding fail.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  for (const auto& [scalar, byte] : kWindows1252High)
    if (scalar == c) return byte;
  return std::nullopt;
}

// Appends every character of `line` as "\ooo"; false at the first one without a byte
// (an ill-formed UTF-8 piece counts as such).
bool append_encoded(std::string& out, std::string_view line) {
  for (std::size_t pos = 0; pos < line.size();) {
    const Utf8Unit unit = decode_utf8_at(line, pos);
    const std::optional<unsigned char> byte = unit.valid ? windows1252_byte(unit.value) : std::nullopt;
    if (!byte) return false;
    // Three octal digits: "A" is 65, giving 1, 0, 1 and so \101. As every byte is escaped,
    // parentheses and backslashes in the text cannot end or alter the PDF string.
    const char escaped[4] = {'\\', static_cast<char>('0' + (*byte >> 6)), static_cast<char>('0' + ((*byte >> 3) & 7)),
                             static_cast<char>('0' + (*byte & 7))};
    out.append(escaped, 4);
    pos += unit.length;
  }
  return true;
}

// The content stream of one page: all its lines on one line of PDF operators.
std::optional<std::string> page_content(const std::vector<std::string>& lines, std::size_t first, std::size_t end) {
  std::size_t size = kPageContentStart.size() + kPageContentEnd.size();
  // An upper bound: each UTF-8 byte yields at most one four-character escape, and the 9 covers the
  // opening parenthesis and the 8 characters after the text.
  for (std::size_t i = first; i < end; ++i) size += lines[i].size() * 4 + 9;
  std::string content;
  content.reserve(size);
  content.append(kPageContentStart);
  for (std::size_t i = first; i < end; ++i) {
    content.push_back('(');
    if (!append_encoded(content, lines[i])) return std::nullopt;
    content.append(") Tj T* ");
  }
  content.append(kPageContentEnd);
  return content;
}

}  // namespace

// Fills lines greedily, word by word. Runs of white space shrink to one space, so indentation is
// lost, and a word longer than the width is cut into full lines.
std::vector<std::string> wrap_pdf_line(std::string_view line) {
  std::vector<std::string> visual;
  std::string current;
  std::size_t current_length = 0;  // in scalar values, as the width counts
  auto finish = [&] {
    visual.push_back(std::move(current));
    current.clear();
    current_length = 0;
  };
  for (std::string_view word : split_whitespace(line)) {
    const std::size_t word_length = count_scalars(word);
    if (current_length > 0) {
      // Strictly less, because the joining space takes a column too: with a width of 10, 4 + 5
      // fits exactly, while 4 + 6 would need 11.
      if (current_length + word_length < kPdfLineWidth) {
        current.push_back(' ');
        ++current_length;
      } else {
        finish();
      }
    }
    for (std::size_t pos = 0; pos < word.size();) {
      // Tested before a character is added, so a word that ends exactly at the width leaves no
      // empty line behind.
      if (current_length == kPdfLineWidth) finish();
      const std::size_t length = decode_utf8_at(word, pos).length;
      current.append(word.substr(pos, length));
      ++current_length;
      pos += length;
    }
  }
  // Also the one empty visual line of an empty or all-blank logical line.
  finish();
  return visual;
}

std::expected<std::string, std::string> pdf_document(const std::vector<std::string>& logical_lines) {
  std::vector<std::string> lines;
  lines.reserve(logical_lines.size());
  for (const std::string& logical : logical_lines)
    for (std::string& visual : wrap_pdf_line(logical)) lines.push_back(std::move(visual));

  // Rounds up, so one line more than a full page gives two pages. Only an empty input gives none,
  // since each logical line wraps to at least one visual line.
  const std::size_t pages = (lines.size() + kPdfLinesPerPage - 1) / kPdfLinesPerPage;
  std::vector<std::string> contents;
  contents.reserve(pages);
  for (std::size_t page = 0; page < pages; ++page) {
    const std::size_t first = page * kPdfLinesPerPage;
    const std::size_t end = std::min(first + kPdfLinesPerPage, lines.size());
    std::optional<std::string> content = page_content(lines, first, end);
    if (!content) return std::unexpected(std::string(kPdfUnrepresentableText));
    contents.push_back(std::move(*content));
  }

  // Objects 1 and 2 are the catalog and the page tree, then each page is followed by its content.
  // Two pages take 3 and 5, their contents 4 and 6, and the font is 7.
  const std::size_t font_object = 2 * pages + 3;
  std::string kids;
  for (std::size_t page = 0; page < pages; ++page) {
    if (page > 0) kids.push_back(' ');
    kids.append(fmt::format("{} 0 R", 3 + 2 * page));
  }

  std::size_t size = 1024 + kids.size() + pages * 256;
  for (const std::string& content : contents) size += content.size();
  std::string file;
  file.reserve(size);
  file.append("%PDF-1.4\n");
  std::vector<std::size_t> offsets;  // of object 1, 2, ... in order
  offsets.reserve(font_object);
  // An object's number is its position in `offsets`, so the order of these calls decides whether
  // the references computed above are right.
  auto add_object = [&](std::string_view body) {
    offsets.push_back(file.size());
    file.append(fmt::format("{} 0 obj\n", offsets.size()));
    file.append(body);
    file.append("\nendobj\n");
  };
  add_object("<< /Type /Catalog /Pages 2 0 R >>");
  add_object(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (std::size_t page = 0; page < pages; ++page) {
    add_object(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R "
                           ">> >> /Contents {} 0 R >>",
                           font_object, 4 + 2 * page));
    const std::string& content = contents[page];
    offsets.push_back(file.size());
    // Length counts the content alone; the line feed before endstream is not part of it.
    file.append(fmt::format("{} 0 obj\n<< /Length {} >>\nstream\n", offsets.size(), content.size()));
    file.append(content);
    file.append("\nendstream\nendobj\n");
  }
  add_object(kFontObject);

  const std::size_t xref_offset = file.size();
  file.append(fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1));
  // Each entry must be exactly 20 bytes, since readers find entries by multiplication: ten digits,
  // a space, five digits, a space, the letter, a space and a line feed.
  for (std::size_t offset : offsets) file.append(fmt::format("{:010} 00000 n \n", offset));
  file.append(fmt::format("trailer << /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF", offsets.size() + 1, xref_offset));
  return file;
}

// Returns unwrapped lines. Headings are set apart by a blank line, as the document has one font
// and no styles.
std::vector<std::string> pdf_meeting_lines(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::vector<std::string> lines;
  lines.reserve(segments.size() + 16);
  auto add_text = [&lines](std::string_view text) {
    for (std::string_view line : export_text_lines(text)) lines.emplace_back(line);
  };
  lines.push_back(meeting.title);
  lines.push_back(fmt::format("Recorded {} | {}", meeting.started_at, format_export_duration(meeting.duration_seconds)));
  lines.insert(lines.end(), {"", "SUMMARY"});
  add_text(summary_note(meeting));
  lines.insert(lines.end(), {"", "ACTION ITEMS"});
  add_text(action_items_note(meeting));
  for (const NoteSection& section : custom_notes(meeting)) {
    lines.insert(lines.end(), {"", section.title});
    add_text(section.text);
  }
  // The timed segments only: the stored transcript text is not used.
  lines.insert(lines.end(), {"", "TRANSCRIPT"});
  for (const TranscriptSegment& segment : segments) lines.push_back(export_segment_line(segment));
  return lines;
}

std::expected<void, std::string> render_meeting_pdf(const Meeting& meeting,
                                                    const std::vector<TranscriptSegment>& segments,
                                                    const std::filesystem::path& destination) {
  // The document is complete before write_file runs, so text that cannot be encoded leaves the
  // destination untouched.
  const std::expected<std::string, std::string> document = pdf_document(pdf_meeting_lines(meeting, segments));
  if (!document) return std::unexpected(document.error());
  if (auto written = write_file(destination, *document); !written)
    return std::unexpected(fmt::format(fmt::runtime(kPdfWriteFailed), written.error()));
  return {};
}

}  // namespace tovalmie
