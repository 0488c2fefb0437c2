/*
 * Checks the Word export in layers: the XML of one paragraph, the zip package around a document,
 * the paragraph sequence made from a meeting, and last the file written to disk. Packages are
 * written into a temporary folder and judged by zipinfo, unzip and xmllint, so the tests do not
 * rely on the exporter's own code to read them and need those tools installed. The meeting tests
 * share one meeting and one segment list, and reduce the XML to style and text pairs before
 * comparing.
 */
#include "meeting/export_docx.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "support/run_tool.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tovalmie {
namespace {

using namespace testing;

// The pieces join into one line without a line feed, which the test of the parts relies on when it
// looks for '\n' in what unzip returns.
constexpr std::string_view kMinimalDocument =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
    R"(<w:p><w:r><w:t xml:space="preserve">Hello</w:t></w:r></w:p></w:body></w:document>)";

// In package order: the attribute test searches forward through this list, so reordering the names
// makes it fail.
const char* const kPartNames[] = {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                  "word/styles.xml", "word/document.xml"};

// A failed packaging is recorded here without stopping, and an empty file is then written, so the
// caller still gets a path and its tool checks fail in turn. The error text is read only when the
// expectation fails, which is when there is one.
std::filesystem::path write_package(const TempDir& tmp, std::string_view document_xml) {
  const auto package = docx_package(document_xml);
  EXPECT_TRUE(package.has_value()) << package.error();
  const auto path = tmp / "out.docx";
  EXPECT_TRUE(write_file(path, package.value_or("")).has_value());
  return path;
}

TEST(DocxParagraph, TextIsEscapedAndStyled) {
  // The text is a std::string because one case holds a NUL byte, at which a C string would end.
  // That case also splits its literal after \x01, since a hex escape would take the following "c"
  // as another digit. With no style the w:pPr element is left out altogether. In the ill-formed
  // case 0xC3 opens a two-byte sequence but a blank follows, so just that byte is replaced and the
  // blank stays.
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string_view> style;
    std::string expected;
  } cases[] = {
      {"Normal paragraph", "Plain", std::nullopt,
       R"(<w:p><w:r><w:t xml:space="preserve">Plain</w:t></w:r></w:p>)"},
      {"styled paragraph", "Q&A <notes>", "Title",
       R"(<w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t xml:space="preserve">Q&amp;A &lt;notes&gt;</w:t></w:r></w:p>)"},
      {"quotes", R"(say "hi" it's)", std::nullopt,
       R"(<w:p><w:r><w:t xml:space="preserve">say &quot;hi&quot; it&apos;s</w:t></w:r></w:p>)"},
      {"an escape written as text is escaped again", "&amp;", std::nullopt,
       R"(<w:p><w:r><w:t xml:space="preserve">&amp;amp;</w:t></w:r></w:p>)"},
      {"tab, line feed, carriage return and letters kept", "a\tb\r\nc \u00E9\u4E2D\U0001F600\u0085", std::nullopt,
       "<w:p><w:r><w:t xml:space=\"preserve\">a\tb\r\nc \u00E9\u4E2D\U0001F600\u0085</w:t></w:r></w:p>"},
      {"controls XML forbids are dropped", std::string("a\fb\x01" "c\x1F") + std::string(1, '\0') + "d\x0B",
       std::nullopt, R"(<w:p><w:r><w:t xml:space="preserve">abcd</w:t></w:r></w:p>)"},
      {"non-characters U+FFFE and U+FFFF are dropped", "x\uFFFEy\uFFFFz\uFFFD", std::nullopt,
       "<w:p><w:r><w:t xml:space=\"preserve\">xyz\uFFFD</w:t></w:r></w:p>"},
      {"ill-formed UTF-8 becomes U+FFFD", "caf\xC3 ok", std::nullopt,
       "<w:p><w:r><w:t xml:space=\"preserve\">caf\uFFFD ok</w:t></w:r></w:p>"},
      {"empty paragraph", "", "Heading1",
       R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(docx_paragraph(c.text, c.style), c.expected) << c.name;
}

TEST(DocxPackage, EntriesAreDeflatedDatedAndPlainFiles) {
  TempDir tmp;
  const auto path = write_package(tmp, kMinimalDocument);
  const ToolResult info = run_tool({"zipinfo", "-v", path.string()});
  ASSERT_EQ(info.exit_code, 0) << info.errors;

  // The five entries, in order, each with the same fixed attributes.
  std::size_t from = 0;
  for (const char* name : kPartNames) {
    SCOPED_TRACE(name);
    // The name must fill a line of its own, so a mention of it within other text does not match.
    // Starting at the previous hit proves the order as well as the presence.
    const std::size_t entry = info.output.find(fmt::format("\n  {}\n", name), from);
    ASSERT_NE(entry, std::string::npos) << info.output;
    const std::size_t next = info.output.find("Central directory entry #", entry);
    // For the last entry no further heading is found and next is npos; the length is then larger
    // than what is left, and substr stops at the end of the output.
    const std::string block = info.output.substr(entry, next - entry);
    for (const char* expected :
         {"compression method:                             deflated",
          "file last modified on (DOS date/time):          1980 Jan 1 00:00:00",
          "Unix file attributes (100644 octal):            -rw-r--r--", "length of extra field:                          0 bytes",
          "file system or operating system of origin:      Unix"})
      EXPECT_NE(block.find(expected), std::string::npos) << expected << "\n" << block;
    from = entry + 1;
  }
  // The loop would not notice an extra entry, so the total is checked apart.
  EXPECT_NE(info.output.find("central directory contains 5 entries"), std::string::npos) << info.output;
  // Beyond the directory data read above, this unpacks the entries in memory and compares their
  // checksums.
  const ToolResult test = run_tool({"unzip", "-t", path.string()});
  EXPECT_EQ(test.exit_code, 0) << test.output;
}

TEST(DocxPackage, PartsHaveTheirSizesAndAreWellFormed) {
  TempDir tmp;
  const auto path = write_package(tmp, kMinimalDocument);
  // Sizes are in bytes after unpacking. The first four parts do not depend on the document, so an
  // edit to one of them has to be matched here; the last must come back as long as the XML that
  // went in.
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"[Content_Types].xml", 539},
               {"_rels/.rels", 280},
               {"word/_rels/document.xml.rels", 265},
               {"word/styles.xml", 468},
               {"word/document.xml", kMinimalDocument.size()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unzip reads '[' as a pattern, so the name is given with it escaped.
    const std::string pattern = c.name[0] == '[' ? std::string("[[]") + (c.name + 1) : c.name;
    const ToolResult part = run_tool({"unzip", "-p", path.string(), pattern});
    ASSERT_EQ(part.exit_code, 0) << part.errors;
    EXPECT_EQ(part.output.size(), c.size);
    EXPECT_EQ(part.output.find('\n'), std::string::npos);
    const auto file = tmp / "part.xml";
    ASSERT_TRUE(write_file(file, part.output).has_value());
    const ToolResult lint = run_tool({"xmllint", "--noout", file.string()});
    EXPECT_EQ(lint.exit_code, 0) << lint.errors;
  }
}

// A paragraph of word/document.xml: its style ("" for Normal) and its text as written.
struct Paragraph {
  std::string style;
  std::string text;
  bool operator==(const Paragraph&) const = default;
  // Lets GoogleTest print a readable list when two paragraph vectors differ.
  friend std::ostream& operator<<(std::ostream& out, const Paragraph& p) {
    return out << "{" << p.style << ", \"" << p.text << "\"}";
  }
};

// Group 1 takes no part in the match when the paragraph has no style, and its str() is then "".
// The text is not unescaped, so expected values are written as "Q&amp;amp;A". Markup that does not
// fit the pattern exactly is passed over without an error, and shows up just as a paragraph
// missing from the list.
std::vector<Paragraph> paragraphs(const std::string& document_xml) {
  static const std::regex kParagraph(
      R"re(<w:p>(?:<w:pPr><w:pStyle w:val="([^"]*)"/></w:pPr>)?<w:r><w:t xml:space="preserve">([^<]*)</w:t></w:r></w:p>)re");
  std::vector<Paragraph> out;
  for (auto it = std::sregex_iterator(document_xml.begin(), document_xml.end(), kParagraph);
       it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1].str(), (*it)[2].str()});
  return out;
}

// The values are chosen for their edge cases. A duration of 59.5 s rounds up to 00:01:00. In the
// summary "## Key points" loses its marks, "  # x" loses its indent but keeps the mark, as it does
// not start the line, and "###" leaves an empty paragraph. The action items keep both their blank
// line and the indent of "  Book the room".
Meeting review_meeting() {
  Meeting meeting;
  meeting.id = "m1";
  meeting.title = "Q&A <notes>";
  meeting.started_at = "2025-03-04T09:30:00+00:00";
  meeting.duration_seconds = 59.5;
  meeting.transcript = "stored text that the document does not use";
  meeting.summary = "## Key points\nFirst\n  # x\n###";
  meeting.local_notes = {{"action_items_prompt", "Call Ana\n\n  Book the room"}};
  return meeting;
}

// The first segment has no speaker and is given the name "Speaker", with its text trimmed; the
// second has no text and still gets a line, ending in a blank after the colon.
const std::vector<TranscriptSegment> kReviewSegments = {
    {5.0, 6.0, "  Opening. ", std::nullopt},
    {6.0, 7.0, "", "You"},
};

TEST(DocxDocument, ParagraphsOfAMeeting) {
  const std::string xml = docx_document_xml(review_meeting(), kReviewSegments);
  EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"));
  EXPECT_TRUE(xml.ends_with(R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
                            R"(<w:pgMar w:top="1080" w:right="1080" w:bottom="1080" w:left="1080"/></w:sectPr>)"
                            R"(</w:body></w:document>)"));
  EXPECT_EQ(paragraphs(xml), (std::vector<Paragraph>{
                                 {"Title", "Q&amp;A &lt;notes&gt;"},
                                 {"", "Recorded 2025-03-04T09:30:00+00:00 \u00B7 00:01:00"},
                                 {"Heading1", "Summary"},
                                 {"", "Key points"},
                                 {"", "First"},
                                 {"", "# x"},
                                 {"", ""},
                                 {"Heading1", "Action items"},
                                 {"", "Call Ana"},
                                 {"", ""},
                                 {"", "  Book the room"},
                                 {"Heading1", "Transcript"},
                                 {"", "[00:00:05.000] Speaker: Opening."},
                                 {"", "[00:00:06.000] You: "},
                             }));
}

// The Summary and Transcript headings stay even with nothing under them, while empty action items
// get a sentence in their place. The note "custom_prompt" goes under "Notes"; the key "z" does not
// appear, and its text goes under a numbered heading that counts from 1.
TEST(DocxDocument, CustomNotesAfterTheActionItems) {
  Meeting meeting = review_meeting();
  meeting.summary.clear();
  meeting.local_notes = {{"custom_prompt", "Venue\nBring badges"}, {"z", "Later"}};
  EXPECT_EQ(paragraphs(docx_document_xml(meeting, {})), (std::vector<Paragraph>{
                                                            {"Title", "Q&amp;A &lt;notes&gt;"},
                                                            {"", "Recorded 2025-03-04T09:30:00+00:00 \u00B7 00:01:00"},
                                                            {"Heading1", "Summary"},
                                                            {"Heading1", "Action items"},
                                                            {"", "No action items detected."},
                                                            {"Heading1", "Notes"},
                                                            {"", "Venue"},
                                                            {"", "Bring badges"},
                                                            {"Heading1", "Custom note 1"},
                                                            {"", "Later"},
                                                            {"Heading1", "Transcript"},
                                                        }));
}

TEST(RenderMeetingDocx, WritesAPackageThatValidates) {
  TempDir tmp;
  Meeting meeting = review_meeting();
  // Dropped characters leave no blank of their own: the form feed joins "Page" and "break", while
  // \x01 and U+FFFF each leave the two blanks that stood around them.
  meeting.local_notes["custom_prompt"] = "Page\fbreak \x01 and \uFFFF gone";
  const auto path = tmp / "meeting.docx";
  // The path is already taken, so the export has to replace a file here and not just create one.
  ASSERT_TRUE(write_file(path, "an older file").has_value());
  const auto rendered = render_meeting_docx(meeting, kReviewSegments, path);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();

  const ToolResult document = run_tool({"unzip", "-p", path.string(), "word/document.xml"});
  ASSERT_EQ(document.exit_code, 0) << document.errors;
  EXPECT_NE(document.output.find(">Pagebreak  and  gone<"), std::string::npos);
  const auto file = tmp / "document.xml";
  ASSERT_TRUE(write_file(file, document.output).has_value());
  const ToolResult lint = run_tool({"xmllint", "--noout", file.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.errors;
  const ToolResult listing = run_tool({"zipinfo", "-1", path.string()});
  EXPECT_EQ(listing.output,
            "[Content_Types].xml\n_rels/.rels\nword/_rels/document.xml.rels\nword/styles.xml\nword/document.xml\n");
}

TEST(RenderMeetingDocx, FailedCreationWritesNothing) {
  TempDir tmp;
  // The parent folder does not exist. The export must report the system's reason and must not
  // create the folder, which the check on exists below would reveal.
  const auto missing = render_meeting_docx(review_meeting(), kReviewSegments, tmp / "missing" / "meeting.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to create Word document: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));

  // A folder in the way stays as it was, with what it holds.
  const auto folder = tmp / "meeting.docx";
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(write_file(folder / "inside.txt", "kept").has_value());
  const auto blocked = render_meeting_docx(review_meeting(), kReviewSegments, folder);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Failed to create Word document: Is a directory (os error 21)");
  EXPECT_EQ(read_file(folder / "inside.txt").value(), "kept");
}

}  // namespace
}  // namespace tovalmie
