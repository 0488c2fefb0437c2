/*
 * Follows the PDF export from its smallest step outwards: wrapping a logical line, laying lines
 * out as a document, turning a meeting into logical lines, and rendering a meeting to a path.
 * Bytes are written into a temporary folder and read back with qpdf, pdfinfo or pdftotext, so
 * these tools must be installed. Text that cannot be encoded is checked on the returned error and
 * on the files left behind.
 */
#include "meeting/export_pdf.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/text.h"

namespace tovalmie {
namespace {

using namespace testing;

// Counts characters rather than bytes, so a letter of two UTF-8 bytes counts once.
std::vector<std::size_t> lengths(const std::vector<std::string>& lines) {
  std::vector<std::size_t> out;
  for (const std::string& line : lines) out.push_back(count_scalars(line));
  return out;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// The value of one "Name:   value" line of pdfinfo's output.
std::string pdfinfo_field(const std::string& output, std::string_view name) {
  // The leading line feed ties the name to the start of a line. The + 2 below skips that line feed
  // and the colon: for "Pages" the search for the value starts 7 bytes after the match.
  const std::size_t at = output.find(fmt::format("\n{}:", name));
  if (at == std::string::npos) return "";
  const std::size_t start = output.find_first_not_of(' ', at + name.size() + 2);
  return output.substr(start, output.find('\n', start) - start);
}

// Writes the document of `lines` and returns its path (inside `tmp`).
std::filesystem::path write_document(const TempDir& tmp, const std::vector<std::string>& lines) {
  const auto document = pdf_document(lines);
  // This is an EXPECT because a function that returns a path cannot use ASSERT. The message is
  // built only when the check fails, so error() is not called on a document that has a value.
  EXPECT_TRUE(document.has_value()) << document.error();
  const auto path = tmp / "out.pdf";
  EXPECT_TRUE(write_file(path, document.value_or("")).has_value());
  return path;
}

TEST(PdfWrap, LinesAreCutAt82Characters) {
  const std::string x40 = repeat("x", 40), x41 = repeat("x", 41);
  // The numbers are the lengths of the output lines in order; {0} is one empty line, not no line.
  // With 90 letters and " y", 82 letters fill the first line, and the 8 left over, a blank and the
  // y make 10. A word that is too long does not fill up the line before it, so "ab" stays alone.
  const struct {
    const char* name;
    std::string line;
    std::vector<std::size_t> expected;
  } cases[] = {
      {"empty line", "", {0}},
      {"only blanks", " \t\u3000 ", {0}},
      {"82 characters of words stay one line", repeat("abcdefgh ", 9) + "a", {82}},
      {"40 + 41 fit", x40 + " " + x41, {82}},
      {"41 + 41 do not", x41 + " " + x41, {41, 41}},
      {"83 characters wrap before the last word", repeat("x", 78) + " yyyy", {78, 4}},
      {"a 200-character word", repeat("w", 200), {82, 82, 36}},
      {"a long word starts its own line", "ab " + repeat("w", 100), {2, 82, 18}},
      {"the rest of a cut word takes the next word", repeat("w", 90) + " y", {82, 10}},
      {"82 two-byte letters are 82 characters", repeat("\u00E9", 82), {82}},
      {"83 two-byte letters", repeat("\u00E9", 83), {82, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(lengths(wrap_pdf_line(c.line)), c.expected) << c.name;
}

TEST(PdfWrap, WhiteSpaceInsideBecomesSingleBlanks) {
  EXPECT_EQ(wrap_pdf_line("  one \t two\r\n three\f "), std::vector<std::string>{"one two three"});
}

// The whole file for one line, written out by hand; qpdf below proves its offsets.
constexpr std::string_view kOneLineDocument =
    "%PDF-1.4\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
    "/Contents 4 0 R >>\nendobj\n"
    "4 0 obj\n<< /Length 60 >>\nstream\nBT /F1 10 Tf 54 756 Td 14 TL (\\101\\050\\051\\134\\351) Tj T* ET\n"
    "endstream\nendobj\n"
    "5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >>\nendobj\n"
    "xref\n0 6\n"
    "0000000000 65535 f \n"
    "0000000009 00000 n \n"
    "0000000058 00000 n \n"
    "0000000115 00000 n \n"
    "0000000241 00000 n \n"
    "0000000351 00000 n \n"
    "trailer << /Size 6 /Root 1 0 R >>\nstartxref\n446\n%%EOF";

// The five characters become octal escapes of their Windows-1252 codes, é as 351 (0xE9). The
// stream length of 60 leaves out the line feed before endstream: 30 bytes up to the opening
// bracket, 5 * 4 for the escapes and 10 for the rest.
TEST(PdfDocument, OneLineDocumentByteForByte) {
  const auto document = pdf_document({"A()\\\u00E9"});
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(*document, kOneLineDocument);

  TempDir tmp;
  const auto path = write_document(tmp, {"A()\\\u00E9"});
  // qpdf exits with 0 only when it has neither errors nor warnings, so an offset that it could
  // repair by itself fails the test too.
  const ToolResult check = run_tool({"qpdf", "--check", path.string()});
  EXPECT_EQ(check.exit_code, 0) << check.output << check.errors;
}

TEST(PdfDocument, FortyEightLinesMakeAPage) {
  // The page count is the line count divided by 48 and rounded up; the cases sit on both sides of
  // the first two page breaks.
  const struct {
    std::size_t lines;
    std::size_t pages;
  } cases[] = {{1, 1}, {48, 1}, {49, 2}, {96, 2}, {97, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} lines", c.lines));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.lines; ++i) lines.push_back(fmt::format("line {}", i + 1));
    TempDir tmp;
    const auto path = write_document(tmp, lines);

    const ToolResult check = run_tool({"qpdf", "--check", path.string()});
    EXPECT_EQ(check.exit_code, 0) << check.output << check.errors;
    const ToolResult info = run_tool({"pdfinfo", path.string()});
    EXPECT_EQ(pdfinfo_field(info.output, "Pages"), std::to_string(c.pages));
    EXPECT_EQ(pdfinfo_field(info.output, "Page size"), "612 x 792 pts (letter)");
    // N = 2P + 3 objects and one free entry in the cross-reference table.
    const std::string bytes = read_file(path).value_or("");
    EXPECT_NE(bytes.find(fmt::format("xref\n0 {}\n", 2 * c.pages + 4)), std::string::npos);

    // The last page holds the rest.
    const ToolResult last = run_tool({"pdftotext", "-layout", "-f", std::to_string(c.pages), "-l",
                                      std::to_string(c.pages), path.string(), "-"});
    EXPECT_NE(last.output.find(fmt::format("line {}\n", c.lines)), std::string::npos) << last.output;
    const std::size_t on_last = c.lines - (c.pages - 1) * kPdfLinesPerPage;
    EXPECT_EQ(last.output.find(fmt::format("line {}\n", c.lines - on_last)), std::string::npos) << last.output;
  }
}

TEST(PdfDocument, WindowsLatinTextReadsBack) {
  // The second line mixes letters whose byte equals their Unicode number, such as é and ß, with
  // signs such as the euro that Windows-1252 keeps between 0x80 and 0x9F, where a plain cast to a
  // byte would be wrong.
  const std::vector<std::string> lines = {
      "Budget (draft) C:\\shared\\plan",
      "\u20AC 12 \u00E9t\u00E9 Stra\u00DFe \u201Cquoted\u201D \u2018single\u2019 \u2013 \u2014 \u2026 \u2122 \u0160\u0161\u017D\u017E\u0178",
  };
  TempDir tmp;
  const auto path = write_document(tmp, lines);
  const ToolResult text = run_tool({"pdftotext", "-enc", "UTF-8", path.string(), "-"});
  ASSERT_EQ(text.exit_code, 0) << text.errors;
  EXPECT_TRUE(text.output.starts_with(lines[0] + "\n" + lines[1] + "\n")) << text.output;
}

TEST(PdfDocument, CharactersOutsideWindows1252FailTheDocument) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"Greek", "Alpha \u03B1"},
      {"Cyrillic", "\u0416"},
      {"CJK", "\u4E2D\u6587"},
      {"emoji", "ok \U0001F600"},
      {"control character", "bell\x07"},
      {"C1 control", "x\u0080"},
      {"code of an unused Windows-1252 byte", "\u0081"},
      {"ill-formed UTF-8", "caf\xC3"},
  };
  for (const auto& c : cases) {
    // An encodable line comes first, to show that one bad line refuses the whole document instead
    // of being dropped.
    const auto document = pdf_document({"fine", c.text});
    ASSERT_FALSE(document.has_value()) << c.name;
    EXPECT_EQ(document.error(), kPdfUnrepresentableText) << c.name;
  }
}

// The title has brackets and a backslash, which carry meaning in PDF strings, and the note has
// outer white space and a CRLF inside. The duration of 3725.4 seconds rounds to 01:02:05.
Meeting budget_meeting() {
  Meeting meeting;
  meeting.id = "m1";
  meeting.title = "Budget (Q3) \\ review";
  meeting.started_at = "2025-03-04T09:30:00+00:00";
  meeting.duration_seconds = 3725.4;
  meeting.transcript = "stored text that the PDF does not use";
  meeting.local_notes = {{"b", " First\r\nSecond\n"}};
  return meeting;
}

// The first segment has no speaker and is printed under "Speaker"; the second is blank after
// trimming but keeps its line with stamp and name.
const std::vector<TranscriptSegment> kBudgetSegments = {
    {3725.25, 3726.0, "  Ship it. ", std::nullopt},
    {3726.0, 3727.0, " ", "You"},
};

TEST(PdfMeeting, LogicalLines) {
  EXPECT_EQ(pdf_meeting_lines(budget_meeting(), kBudgetSegments),
            (std::vector<std::string>{"Budget (Q3) \\ review", "Recorded 2025-03-04T09:30:00+00:00 | 01:02:05", "",
                                      "SUMMARY", "", "ACTION ITEMS", "No action items detected.", "", "Custom note 1",
                                      "First", "Second", "", "TRANSCRIPT", "[01:02:05.250] Speaker: Ship it.",
                                      "[01:02:06.000] You: "}));

  Meeting with_summary = budget_meeting();
  with_summary.summary = "One.\nTwo.";
  with_summary.local_notes.clear();
  // Without notes there is no note heading, and without segments the transcript heading is the
  // last line: the stored transcript does not step in.
  EXPECT_EQ(pdf_meeting_lines(with_summary, {}),
            (std::vector<std::string>{"Budget (Q3) \\ review", "Recorded 2025-03-04T09:30:00+00:00 | 01:02:05", "",
                                      "SUMMARY", "One.", "Two.", "", "ACTION ITEMS", "No action items detected.", "",
                                      "TRANSCRIPT"}));
}

TEST(RenderMeetingPdf, WritesADocumentThatReadsBack) {
  TempDir tmp;
  const auto path = tmp / "meeting.pdf";
  ASSERT_TRUE(write_file(path, "an older file").has_value());
  const auto rendered = render_meeting_pdf(budget_meeting(), kBudgetSegments, path);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();

  EXPECT_EQ(run_tool({"qpdf", "--check", path.string()}).exit_code, 0);
  const ToolResult text = run_tool({"pdftotext", "-layout", "-enc", "UTF-8", path.string(), "-"});
  EXPECT_TRUE(text.output.starts_with("Budget (Q3) \\ review\nRecorded 2025-03-04T09:30:00+00:00 | 01:02:05\n"))
      << text.output;
  EXPECT_NE(text.output.find("[01:02:05.250] Speaker: Ship it."), std::string::npos) << text.output;
}

TEST(RenderMeetingPdf, UnrepresentableTextWritesNothing) {
  const struct {
    const char* name;
    std::string title;
  } cases[] = {{"Greek", "\u0391\u03B8\u03AE\u03BD\u03B1"}, {"CJK", "\u4F1A\u8BAE"}, {"emoji", "Launch \U0001F680"}};
  // Each round tries a path without a file and one with a file. The first must stay absent and the
  // second must keep its bytes, so a refusal has to come before the destination is changed.
  for (const auto& c : cases) {
    TempDir tmp;
    Meeting meeting = budget_meeting();
    meeting.title = c.title;
    const auto fresh = render_meeting_pdf(meeting, kBudgetSegments, tmp / "new.pdf");
    ASSERT_FALSE(fresh.has_value()) << c.name;
    EXPECT_EQ(fresh.error(), kPdfUnrepresentableText) << c.name;
    EXPECT_FALSE(std::filesystem::exists(tmp / "new.pdf")) << c.name;

    ASSERT_TRUE(write_file(tmp / "old.pdf", "kept").has_value());
    EXPECT_FALSE(render_meeting_pdf(meeting, kBudgetSegments, tmp / "old.pdf").has_value()) << c.name;
    EXPECT_EQ(read_file(tmp / "old.pdf").value(), "kept") << c.name;
  }
}

TEST(RenderMeetingPdf, MissingFolderIsTheWriteError) {
  TempDir tmp;
  // The export does not create the missing parent folder; the system's message is passed on behind
  // the export's own prefix.
  const auto rendered = render_meeting_pdf(budget_meeting(), kBudgetSegments, tmp / "missing" / "meeting.pdf");
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), "Failed to export PDF: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovalmie
