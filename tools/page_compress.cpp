// Build tool: compresses the page's files for the program to hold, each as a raw brotli
// stream (no container), at the highest quality: the build pays once, every start reads
// less.
//   page_compress OUT_DIR FILE...   writes OUT_DIR/<n>.br for the n-th FILE, from 0
// Exits 1, naming the file, when one cannot be read, compressed or written.
#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool compress_file(const std::string& in_path, const std::string& out_path) {
  std::ifstream in(in_path, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  std::size_t out_size = out.size();
  if (out.empty() || BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                           bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           &out_size, out.data()) == BROTLI_FALSE)
    return false;
  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out_size));
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: page_compress OUT_DIR FILE...\n", stderr);
    return 2;
  }
  const std::string out_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string out_path = out_dir + "/" + std::to_string(i - 2) + ".br";
    if (!compress_file(argv[i], out_path)) {
      std::fprintf(stderr, "page_compress: could not compress %s into %s\n", argv[i], out_path.c_str());
      return 1;
    }
  }
  return 0;
}
