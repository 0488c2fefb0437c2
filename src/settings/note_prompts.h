// The five prompt texts the program carries with it, kept as one JSON document in the
// binary and parsed on first use into one record shared by the whole process.
//
// Guarantees: the document is parsed at most once per process, whichever thread asks
// first; concurrent first callers wait for that parse and get the same record, which is
// never changed or freed. Afterwards `note_prompts` takes no lock.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovalmie {

struct NotePrompts {
  std::string summary;            // default of `meeting_summary_prompt`
  std::string action_items;       // default of `meeting_action_items_prompt`
  std::string writing_rules;      // held, read by nothing yet
  std::string template_guidance;  // joined to every built-in summary template's prompt
  std::string title;              // held, read by nothing yet
};

// The embedded document, byte for byte (1,680 bytes of ASCII ending in a line feed).
std::string_view note_prompts_document();

// Reads a document of that form strictly: an object whose five keys are required
// strings, other keys skipped, a repeated key refused, nothing but blanks after it.
// The error is the reader's message with its position.
std::expected<NotePrompts, std::string> parse_note_prompts(std::string_view document);

// The parsed embedded document. Any thread. A document that does not parse ends the
// program ("bundled note prompts must be valid: ..."); it ships inside the binary, so
// this would be a build fault, not something a user can cause.
const NotePrompts& note_prompts();

}  // namespace tovalmie
