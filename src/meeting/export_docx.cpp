/*
 * Turns a meeting into word-processing XML, packs it with four fixed parts into a ZIP archive in
 * memory, and writes the finished bytes to a path. render_meeting_docx drives the steps:
 * docx_document_xml builds paragraphs through docx_paragraph, docx_package has libzip compress the
 * parts into a buffer source, and write_docx_file opens the destination last. The fixed parts
 * refer to each other by path and style id, so renaming one means following it through the other
 * constants. Failures travel up as message strings.
 */
#include "meeting/export_docx.h"

#include <fcntl.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "meeting/exports.h"
#include "meeting/text_files.h"
#include "util/fs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace tovalmie {

namespace {

// The Default entries type parts by extension; the Overrides give the document and the styles the
// specific types that the plain xml default would not.
constexpr std::string_view kContentTypesXml =
    R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/></Types>)";

constexpr std::string_view kPackageRelsXml =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/></Relationships>)";

// A target is resolved against the folder of the part that owns the relationships: styles.xml here
// means word/styles.xml, while the package-level target above has to spell out word/document.xml.
constexpr std::string_view kDocumentRelsXml =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" )"
    R"(Target="styles.xml"/></Relationships>)";

// w:sz counts half-points, so 36 is 18 points and 28 is 14. A paragraph without w:pStyle takes the
// style marked w:default, which is how unstyled paragraphs become Normal.
constexpr std::string_view kStylesXml =
    R"(<?xml version="1.0" encoding="UTF-8"?><w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:rPr><w:b/><w:sz w:val="36"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:rPr><w:b/><w:sz w:val="28"/></w:rPr>)"
    R"(</w:style></w:styles>)";

// Opens w:document and w:body, which kDocumentEnd closes. The schema wants w:sectPr last in the
// body, so paragraphs go strictly between the two constants.
constexpr std::string_view kDocumentStart =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
// US Letter in twentieths of a point, margins of three quarters of an inch.
constexpr std::string_view kDocumentEnd =
    R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
    R"(<w:pgMar w:top="1080" w:right="1080" w:bottom="1080" w:left="1080"/></w:sectPr></w:body></w:document>)";

constexpr std::string_view kTitleStyle = "Title";
constexpr std::string_view kHeadingStyle = "Heading1";

// zlib's usual level: libzip's own default (9) takes about twice as long for a long
// meeting and saves little.
constexpr zip_uint32_t kDeflateLevel = 6;
// 1980-01-01 00:00:00 as an MS-DOS date (year - 1980 << 9 | month << 5 | day) and time.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// Regular file, rw-r--r--, in the upper half of the external attributes.
constexpr zip_uint32_t kEntryAttributes = (0100644u) << 16;

// Appends `text` escaped for XML character data, without the characters XML 1.0 does
// not allow; an ill-formed UTF-8 piece becomes U+FFFD so the part stays well-formed.
void append_xml_text(std::string& out, std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      switch (byte) {
        case '&': out.append("&amp;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        case '"': out.append("&quot;"); break;
        case '\'': out.append("&apos;"); break;
        default:
          if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') out.push_back(static_cast<char>(byte));
      }
      ++pos;
      continue;
    }
    // A valid unit is copied from its original bytes. U+FFFE and U+FFFF are well-formed UTF-8 but
    // match neither branch, so they vanish. The decoder's length has to be at least 1 even for an
    // invalid piece, or the loop would not advance.
    const Utf8Unit unit = decode_utf8_at(text, pos);
    if (!unit.valid)
      append_utf8(out, U'\uFFFD');
    else if (unit.value != 0xFFFE && unit.value != 0xFFFF)
      out.append(text.substr(pos, unit.length));
    pos += unit.length;
  }
}

// One owner each for the archive and for the memory buffer it is written into.
struct ArchiveCloser {
  // Frees the archive without writing it, which suits the error returns; the successful path goes
  // through zip_close and then releases the pointer.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceCloser {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using SourcePtr = std::unique_ptr<zip_source_t, SourceCloser>;

std::string finish_failed(std::string_view detail) { return fmt::format(fmt::runtime(kDocxFinishFailed), detail); }

std::string source_error(zip_source_t* source) { return zip_error_strerror(zip_source_error(source)); }

// Adds one part, deflated, with the fixed date and mode. `data` must outlive the archive.
std::expected<void, std::string> add_part(zip_t* archive, const char* name, std::string_view data) {
  // The final 0 tells libzip not to free the data. It does not copy it either: the bytes are read
  // when the archive is closed.
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (source == nullptr) return std::unexpected(std::string(zip_strerror(archive)));
  const zip_int64_t index = zip_file_add(archive, name, source, 0);
  if (index < 0) {
    zip_source_free(source);  // not taken over by the archive when adding fails
    return std::unexpected(std::string(zip_strerror(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  // The archive owns the source from here on, so a failing setter returns without freeing it and
  // the caller's ArchivePtr discards both. Constant date and attributes keep the entry metadata
  // independent of the clock and the machine.
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive, entry, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, kEntryAttributes) != 0)
    return std::unexpected(std::string(zip_strerror(archive)));
  return {};
}

// The whole content of a closed buffer source.
std::expected<std::string, std::string> read_source(zip_source_t* source) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
    return std::unexpected(finish_failed(source_error(source)));
  if (zip_source_open(source) != 0) return std::unexpected(finish_failed(source_error(source)));
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  std::size_t filled = 0;
  // A read may deliver fewer bytes than asked for, so the loop runs until the string is full. An
  // error or an early end stops it, and the length check after closing turns the short result into
  // a failure.
  while (filled < bytes.size()) {
    const zip_int64_t n = zip_source_read(source, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  zip_source_close(source);
  if (filled != bytes.size()) return std::unexpected(finish_failed(source_error(source)));
  return bytes;
}

// Creates or truncates the destination only now, with the whole archive at hand.
std::expected<void, std::string> write_docx_file(const std::filesystem::path& destination, std::string_view bytes) {
  // The mode applies only to a file created here, narrowed by the umask; an existing file keeps
  // its permissions.
  UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.fd < 0) return std::unexpected(fmt::format(fmt::runtime(kDocxCreateFailed), last_os_error_text()));
  std::size_t written = 0;
  if (int err = write_all(file.fd, bytes, written); err != 0) return std::unexpected(finish_failed(os_error_text(err)));
  // Closing is checked as well, because some file systems report a failed write only then.
  if (int err = file.close_now(); err != 0) return std::unexpected(finish_failed(os_error_text(err)));
  return {};
}

}  // namespace

// One call gives one paragraph, so callers split text into lines first: a line feed inside the
// text is kept as a character and starts no new paragraph.
std::string docx_paragraph(std::string_view text, std::optional<std::string_view> style) {
  std::string xml;
  xml.reserve(text.size() + 96);
  xml.append("<w:p>");
  // The style is inserted unescaped, so it must hold no character that is special in XML.
  if (style) xml.append(fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", *style));
  xml.append(R"(<w:r><w:t xml:space="preserve">)");
  append_xml_text(xml, text);
  xml.append("</w:t></w:r></w:p>");
  return xml;
}

std::expected<std::string, std::string> docx_package(std::string_view document_xml) {
  zip_error_t error;
  zip_error_init(&error);
  // Declared before the archive so that it is destroyed after it. The source starts empty, and
  // zip_close writes the finished archive into it.
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // When opening fails, libzip has not taken the source over, so the reference in `buffer` is
  // still the one to free and goes on return.
  ArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  // The archive now holds a reference to the buffer and drops it when closed; this one
  // keeps the buffer alive for reading the result.
  zip_source_keep(buffer.get());

  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", kContentTypesXml},
      {"_rels/.rels", kPackageRelsXml},
      {"word/_rels/document.xml.rels", kDocumentRelsXml},
      {"word/styles.xml", kStylesXml},
      {"word/document.xml", document_xml},
  };
  for (const auto& [name, data] : parts)
    if (auto added = add_part(archive.get(), name, data); !added) return std::unexpected(added.error());

  // The parts are read, deflated and written here, so `document_xml` must still be valid. On
  // failure zip_close leaves the archive allocated, its error text can still be read, and
  // ArchivePtr then discards it. On success the pointer must be released, or the archive would be
  // freed twice.
  if (zip_close(archive.get()) != 0) return std::unexpected(finish_failed(zip_strerror(archive.get())));
  archive.release();  // closed and freed by zip_close
  return read_source(buffer.get());
}

std::string docx_document_xml(const Meeting& meeting, const std::vector<TranscriptSegment>& segments) {
  std::string xml;
  xml.reserve(kDocumentStart.size() + kDocumentEnd.size() + 4096 + segments.size() * 160);
  auto normal = [&xml](std::string_view text) { xml.append(docx_paragraph(text)); };
  auto heading = [&xml](std::string_view text) { xml.append(docx_paragraph(text, kHeadingStyle)); };

  xml.append(kDocumentStart);
  xml.append(docx_paragraph(meeting.title, kTitleStyle));
  normal(fmt::format("Recorded {} \u00B7 {}", meeting.started_at, format_export_duration(meeting.duration_seconds)));
  heading("Summary");
  // Markdown heading marks at the very start of a summary line are dropped.
  const std::string summary = summary_note(meeting);
  // "## Decisions" loses two marks, then the space, and becomes "Decisions". For an empty line or
  // one of marks alone the search returns npos; std::min clamps it to the line's size, so substr
  // gives an empty paragraph instead of throwing.
  for (std::string_view line : export_text_lines(summary))
    normal(trim(line.substr(std::min(line.find_first_not_of('#'), line.size()))));
  heading("Action items");
  const std::string action_items = action_items_note(meeting);
  for (std::string_view line : export_text_lines(action_items)) normal(line);
  for (const NoteSection& section : custom_notes(meeting)) {
    heading(section.title);
    for (std::string_view line : export_text_lines(section.text)) normal(line);
  }
  // The timed segments only: the stored transcript text is not used.
  heading("Transcript");
  for (const TranscriptSegment& segment : segments) normal(export_segment_line(segment));
  xml.append(kDocumentEnd);
  return xml;
}

std::expected<void, std::string> render_meeting_docx(const Meeting& meeting,
                                                     const std::vector<TranscriptSegment>& segments,
                                                     const std::filesystem::path& destination) {
  // write_docx in export_meeting.cpp uses the same two rendering functions but writes through
  // write_export_file, so a change to the content reaches both, while a change to write_docx_file
  // affects only this function.
  const std::string document = docx_document_xml(meeting, segments);
  const std::expected<std::string, std::string> package = docx_package(document);
  if (!package) return std::unexpected(package.error());
  return write_docx_file(destination, *package);
}

}  // namespace tovalmie
