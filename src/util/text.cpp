/*
 * Decodes UTF-8 one unit at a time and builds checking, repair, counting, cutting and trimming on
 * that step. Those functions walk forward by the length decode_utf8_at reports; because it is at
 * least 1 even for ill-formed input, the loops end, and because they share the decoder they agree
 * on where units begin. The functions that return string_view point into the caller's text, which
 * must outlive the result.
 */
#include "util/text.h"

namespace tovalmie {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Unit decode_utf8_at(std::string_view text, std::size_t pos) {
  // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative and fail
  // the range tests.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  // Length and the allowed range of the second byte per lead byte (the table of
  // well-formed sequences in the Unicode standard), which also rules out overlong
  // forms, surrogates and values past U+10FFFF.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    value = b0 & 0x0F;
    // E0 followed by 80-9F would be an overlong form of a value below U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    // ED followed by A0-BF would encode a surrogate, U+D800 to U+DFFF.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    value = b0 & 0x07;
    // F0 followed by 80-8F would be an overlong form of a value below U+10000.
    if (b0 == 0xF0) lo = 0x90;
    // F4 followed by 90 or more would pass U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Lone continuation bytes, C0, C1 and F5-FF cannot start a sequence; each is a piece of its
    // own.
    return {kReplacement, 1, false};
  }

  // The ill-formed piece ends before the first byte that cannot continue it.
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) return {kReplacement, i, false};
    const unsigned char b = byte(i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is left for the next call: E2 82 41 gives a piece of length 2, then 'A'.
    if (!ok) return {kReplacement, i, false};
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  return {value, need, true};
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    if (!unit.valid) return false;
    pos += unit.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    if (unit.valid)
      out.append(text.substr(pos, unit.length));
    else
      append_utf8(out, kReplacement);
    pos += unit.length;
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_utf8_at(text, pos).length;
  return count;
}

std::string_view cut_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_scalars && pos < text.size(); ++n) pos += decode_utf8_at(text, pos).length;
  return text.substr(0, pos);
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t next = pos + decode_utf8_at(text, pos).length;
    // With "aé" (1 + 2 bytes) and a limit of 2, the second unit would end at 3, so the result is
    // "a".
    if (next > max_bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return (c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A);
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    // An ill-formed piece counts as text, so trimming stops at it and leaves it in place.
    if (!unit.valid || !is_unicode_whitespace(unit.value)) break;
    pos += unit.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  // Walk forward, remembering where the last non-space unit ended: decoding backwards
  // would need its own rules for ill-formed pieces.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    pos += unit.length;
    // Inner spaces are kept once a later unit moves end past them; text of white space alone
    // leaves end at 0 and gives an empty view.
    if (!unit.valid || !is_unicode_whitespace(unit.value)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Unit unit = decode_utf8_at(text, pos);
    const bool space = unit.valid && is_unicode_whitespace(unit.value);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += unit.length;
  }
  // The last piece has no space after it to close it: " ab  c" yields "ab" in the loop and "c"
  // here.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A-Z, so UTF-8 stays intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tovalmie
