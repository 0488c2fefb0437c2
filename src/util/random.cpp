/*
 * Fills buffers with random bytes from the kernel and builds random names from them. random_bytes
 * asks getrandom until the span is full and hands what is left to read_urandom on a real failure;
 * random_alphanumeric draws blocks from random_bytes and maps the accepted bytes to characters.
 */
#include "util/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "util/os_error.h"

namespace tovalmie {

namespace {

bool read_urandom(std::byte* data, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A short read counts as failure, so a partly filled buffer is not passed off as random.
  return done == size;
}

}  // namespace

void random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Taken before the fallback, whose own system calls may change errno.
    const std::string reason = last_os_error_text();
    if (read_urandom(out.data() + done, out.size() - done)) return;
    std::fprintf(stderr, "No usable random source: %s\n", reason.c_str());
    std::abort();
  }
}

std::string random_alphanumeric(std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof(kAlphabet) - 1;  // 62
  // Bytes of 248 or more are thrown away so that each character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSize;
  std::string out;
  out.reserve(count);
  std::byte pool[64];
  while (out.size() < count) {
    random_bytes(pool);
    for (std::byte b : pool) {
      const unsigned v = std::to_integer<unsigned>(b);
      if (v >= kLimit) continue;
      // 248 is 4 * 62, so four byte values lead to each character: 0, 62, 124 and 186 give 'A'.
      out.push_back(kAlphabet[v % kSize]);
      if (out.size() == count) break;
    }
  }
  return out;
}

}  // namespace tovalmie
