// The /asset/ route's two parsers: the percent-encoded path, checked against the
// playback scope, and the Range header. The input is "path\nrange"; a decoded path
// that starts with "@" has it replaced by the allowed folder, whose name changes
// from run to run.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/playback.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static tovalmie::PlaybackScope scope;
  static const std::filesystem::path folder = tovalmie::fuzz::scratch_folder() / "meetings";
  static const bool ready = [] {
    std::filesystem::create_directories(folder / "m");
    const std::uint8_t bytes[] = {'R', 'I', 'F', 'F'};
    (void)tovalmie::fuzz::scratch_file("meetings/m/a.wav", bytes, sizeof bytes);
    tovalmie::allow_playback_folder(scope, folder);
    return true;
  }();
  (void)ready;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string encoded(input.substr(0, newline));
  const std::string_view range = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  if (char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr)) {
    std::string path(decoded);
    if (path.starts_with('@')) path = folder.string() + path.substr(1);
    auto file = tovalmie::open_playback_file(scope, path);
    if (file && !tovalmie::path_is_within(tovalmie::playback_folders(scope).front(), file->real_path))
      __builtin_trap();
    g_free(decoded);
  }
  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, UINT64_MAX}) {
    const auto answer = tovalmie::answer_range(range, file_size);
    if (answer.kind == tovalmie::RangeAnswer::Partial &&
        (answer.first > answer.last || answer.last >= file_size))
      __builtin_trap();
  }
  return 0;
}
