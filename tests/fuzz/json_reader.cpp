// The strict JSON reader on any bytes: both its tree form and its value form, which
// every settings file, receipt and page message goes through.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = tovalmie::parse_json_node(text);
  auto value = tovalmie::parse_json_value(text);
  // The two forms agree on what is JSON.
  if (node.has_value() != value.has_value()) __builtin_trap();
  if (node) (void)tovalmie::value_from_node(*node);
  return 0;
}
