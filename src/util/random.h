// Random bytes from the operating system (getrandom), for identifiers and temporary
// file names. Never seeded, never predictable; every function is thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tovalmie {

// Fills `out` from the OS random source. getrandom cannot fail on a supported kernel;
// if it ever does, /dev/urandom is read, and when that fails too the process aborts
// with a message, since no identifier could be trusted to be unique any more.
void random_bytes(std::span<std::byte> out);

// `count` characters drawn uniformly from the 62 ASCII letters and digits.
std::string random_alphanumeric(std::size_t count);

}  // namespace tovalmie
