// The plain driver of a fuzz target, for builds without libFuzzer: it runs every file of
// the corpus folders, then seeded mutations of them, until a count or a time limit is
// reached. Run under AddressSanitizer and UndefinedBehaviorSanitizer, a fault aborts the
// run; the input that caused it is written to "crash-<target>" in the current folder
// first, so it can be replayed and added to the corpus.
//
//   fuzz_<target> [--seconds S] [--runs N] [--seed X] corpus-folder-or-file...
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "util/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxInput = 64 * 1024;

const Bytes* g_current = nullptr;
std::string g_crash_file;

void save_current_input() {
  if (g_current == nullptr) return;
  if (std::FILE* out = std::fopen(g_crash_file.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), out);
    std::fclose(out);
    std::fprintf(stderr, "The failing input is in %s (%zu bytes)\n", g_crash_file.c_str(), g_current->size());
  }
}

// A failed check (__builtin_trap, abort) is no sanitizer report: save the input here too.
void on_fatal_signal(int number) {
  save_current_input();
  ::signal(number, SIG_DFL);
  ::raise(number);
}

void run(const Bytes& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  g_current = nullptr;
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Values that tend to sit on boundaries of lengths, counts and signs.
constexpr std::uint64_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF,
                                          0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  Bytes out = corpus[rng() % corpus.size()];
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int step = 0; step < steps; ++step) {
    const std::size_t n = out.size();
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (n > 0) out[rng() % n] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        if (n > 0) out[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // insert random bytes
        const std::size_t at = n == 0 ? 0 : rng() % (n + 1);
        const std::size_t count = 1 + rng() % 16;
        Bytes insert(count);
        for (auto& b : insert) b = static_cast<std::uint8_t>(rng());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
        break;
      }
      case 3:  // erase a run
        if (n > 0) {
          const std::size_t at = rng() % n;
          const std::size_t count = std::min<std::size_t>(n - at, 1 + rng() % 32);
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + count));
        }
        break;
      case 4:  // repeat a run
        if (n > 0) {
          const std::size_t at = rng() % n;
          const std::size_t count = std::min<std::size_t>(n - at, 1 + rng() % 64);
          Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + count));
          const std::size_t to = rng() % (n + 1);
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(to), run.begin(), run.end());
        }
        break;
      case 5: {  // an interesting integer, little- or big-endian, 1 to 8 bytes wide
        const std::size_t width = std::size_t{1} << (rng() % 4);
        if (n < width) break;
        const std::uint64_t value = kInteresting[rng() % std::size(kInteresting)];
        const std::size_t at = rng() % (n - width + 1);
        const bool big = (rng() & 1) != 0;
        for (std::size_t i = 0; i < width; ++i)
          out[at + (big ? width - 1 - i : i)] = static_cast<std::uint8_t>(value >> (8 * i));
        break;
      }
      case 6: {  // splice with another entry
        const Bytes& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        const std::size_t cut = n == 0 ? 0 : rng() % n;
        const std::size_t from = rng() % other.size();
        out.resize(cut);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // cut short
        if (n > 0) out.resize(rng() % n);
        break;
    }
  }
  if (out.size() > kMaxInput) out.resize(kMaxInput);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::uint64_t runs = UINT64_MAX;
  // A new seed each run explores further over many runs; it is printed for replaying.
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::stoull(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc) seed = std::stoull(argv[++i]);
    else inputs.emplace_back(arg);
  }
  g_crash_file = "crash-" + fs::path(argv[0]).filename().string();
  __sanitizer_set_death_callback(save_current_input);
  for (int number : {SIGILL, SIGABRT, SIGFPE}) ::signal(number, on_fatal_signal);
  // Readers log what they load; millions of lines would only slow the run down.
  tovalmie::LogSinkConfig quiet;
  quiet.file = "/dev/null";
  quiet.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  (void)tovalmie::install_log_sink(std::move(quiet));

  std::vector<Bytes> corpus;
  for (const auto& input : inputs) {
    std::vector<fs::path> files;
    if (fs::is_directory(input)) {
      for (const auto& entry : fs::directory_iterator(input))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(input);
    }
    for (const auto& file : files) corpus.push_back(read_bytes(file));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "No corpus files given\n");
    return 2;
  }
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  for (const Bytes& input : corpus) run(input);

  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t done = 0;
  while (done < runs && std::chrono::steady_clock::now() < deadline) {
    run(mutate(corpus, rng));
    ++done;
  }
  std::printf("%zu corpus inputs and %llu mutations (seed %llu) ran cleanly\n", corpus.size(),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(seed));
  return 0;
}
