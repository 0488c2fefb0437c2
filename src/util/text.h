// UTF-8 text helpers: validation, lossy repair, counting and cutting by Unicode scalar
// values, Unicode white space and control characters, ASCII lower-casing.
//
// Counting and cutting never split a character. On text that is not valid UTF-8 they
// treat each maximal ill-formed piece as one unit (the piece that `to_utf8_lossy`
// replaces by one U+FFFD), so they stay safe on any bytes. Everything is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovalmie {

// One decoded unit at a position: a scalar value, or an ill-formed piece (`valid`
// false, `value` U+FFFD) of `length` bytes.
struct Utf8Unit {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the unit starting at byte `pos` (pos < text.size()).
Utf8Unit decode_utf8_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a scalar value (surrogates and values past U+10FFFF
// become U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed piece replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

// Number of scalar values (units) in `text`.
std::size_t count_scalars(std::string_view text);

// The first `max_scalars` scalar values of `text` (all of it when shorter).
std::string_view cut_scalars(std::string_view text, std::size_t max_scalars);

// The longest start of `text` of at most `max_bytes` bytes that does not split a unit
// (file names are limited in bytes, not characters).
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A,
// 2028, 2029, 202F, 205F, 3000.
bool is_unicode_whitespace(char32_t c);

// The Unicode general category Cc: U+0000-001F and U+007F-009F.
bool is_control(char32_t c);

// Leading and/or trailing Unicode white space removed.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The pieces between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// ASCII letters A-Z lowered; every other byte kept.
std::string ascii_lowercase(std::string_view text);

}  // namespace tovalmie
