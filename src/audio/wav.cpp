/*
 * Writes and reads 16-bit PCM WAV files. The writer starts with a header that states no data,
 * collects samples in a buffer through `append_bytes`, and from time to time flushes that buffer
 * and overwrites the two size fields in place. Data goes out before the sizes that cover it, so an
 * interrupted file never claims more than it was given. `data_bytes` includes what is still
 * buffered, which is why the sizes may be written only once the buffer is empty. The reader is
 * separate: it finds the data chunk once, then reads by position.
 */
#include "audio/wav.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.h"

namespace tovalmie {

namespace {

constexpr std::string_view kTooLarge = "The WAV file would pass the 4 GiB limit of its format";
constexpr std::string_view kClosed = "The WAV file is already closed";
constexpr std::uint16_t kPcmFormat = 1;
constexpr std::uint16_t kBitsPerSample = 16;
// Samples converted per step when the host is big-endian or silence is written.
constexpr std::size_t kConvertBlock = 4096;

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

// Lowest byte first, as WAV requires, whatever the host's own order: 0x01020304 is stored as 04 03
// 02 01.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 128 or more
// shifted by 24 would not fit.
std::uint32_t get_u32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
         (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

// Bytes per frame, one 16-bit sample for each channel: 2 for mono, 4 for stereo.
std::uint32_t block_align(const WavSpec& spec) { return 2u * spec.channels; }

// The largest data size that holds whole frames of `spec` within the format's limit.
std::uint64_t max_data_bytes(const WavSpec& spec) {
  // At least 1, so a spec without channels cannot cause a division by zero. The division then
  // rounds down: a limit of 10 bytes with 4-byte frames would give 8.
  const std::uint32_t align = std::max<std::uint32_t>(block_align(spec), 1);
  return kMaxWavDataBytes / align * align;
}

// Removes only the bytes that reached the file, even on an error. The rest stays in the buffer,
// and `close_wav_writer` uses its size to correct the count.
int flush_buffer(WavWriter& writer) {
  if (writer.buffer.empty()) return 0;
  std::size_t written = 0;
  const int err = write_all(writer.file.fd, writer.buffer, written);
  writer.buffer.erase(0, written);
  return err;
}

// Appends raw little-endian sample bytes through the buffer.
int append_bytes(WavWriter& writer, const char* bytes, std::size_t size) {
  while (size > 0) {
    // After a failed flush the buffer may still be full. The room is then 0, the pass appends
    // nothing and simply tries the flush again, so the loop cannot spin.
    const std::size_t room = kWavWriteBufferBytes - writer.buffer.size();
    const std::size_t take = std::min(room, size);
    writer.buffer.append(bytes, take);
    writer.data_bytes += take;
    bytes += take;
    size -= take;
    if (writer.buffer.size() >= kWavWriteBufferBytes) {
      if (int err = flush_buffer(writer); err != 0) return err;
    }
  }
  return 0;
}

// Sets both sizes to the whole frames written so far; the buffer must be empty.
std::expected<void, std::string> write_sizes(WavWriter& writer) {
  const std::uint32_t align = block_align(writer.spec);
  // A partly written frame is left out: 10 data bytes of stereo are stated as 8. The cast cannot
  // cut anything off, because `check_room` keeps the count within the format's limit.
  return write_wav_sizes(writer.file.fd, static_cast<std::uint32_t>(writer.data_bytes / align * align));
}

std::expected<void, std::string> check_room(const WavWriter& writer, std::uint64_t samples) {
  if (writer.file.fd < 0) return std::unexpected(std::string(kClosed));
  // Divides the room instead of doubling `samples`, which could overflow for a huge count. A
  // request that does not fit is refused whole, before a byte is buffered; callers that want a
  // partial write must trim it first, as the track writer does.
  if (samples > (max_data_bytes(writer.spec) - writer.data_bytes) / 2) return std::unexpected(std::string(kTooLarge));
  return {};
}

// Reads exactly `size` bytes at `offset`; false on a short read (the error is then in
// `err`, 0 for end of file).
bool read_exact_at(int fd, void* out, std::size_t size, std::uint64_t offset, int& err) {
  auto* at = static_cast<char*>(out);
  std::size_t done = 0;
  err = 0;
  while (done < size) {
    // May return fewer bytes than asked, hence the loop. Reading by position leaves the
    // descriptor's own offset alone.
    const ssize_t n = ::pread(fd, at + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Picks the message after a failed `read_exact_at`: the system's error if there was one, otherwise
// `what`, since the file just ended too early.
std::string header_error(int err, std::string_view what) {
  return err != 0 ? os_error_text(err) : std::string(what);
}

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> canonical_wav_header(const WavSpec& spec, std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size counts everything after its own first 8 bytes, so 36 of the 44 header bytes plus
  // the data: 1,000 data bytes give 1,036.
  put_u32(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, kPcmFormat);
  put_u16(h.data() + 22, spec.channels);
  put_u32(h.data() + 24, spec.sample_rate);
  // Bytes per second: 48,000 Hz mono gives 96,000.
  put_u32(h.data() + 28, spec.sample_rate * block_align(spec));
  put_u16(h.data() + 32, static_cast<std::uint16_t>(block_align(spec)));
  put_u16(h.data() + 34, kBitsPerSample);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

std::expected<void, std::string> write_wav_sizes(int fd, std::uint32_t data_bytes) {
  const std::uint32_t values[2] = {data_bytes + 36, data_bytes};
  // The places of the two sizes in the header built by `canonical_wav_header`; a change to that
  // layout must be made here too. `pwrite` does not move the file position, so the next samples
  // still go to the end.
  const off_t offsets[2] = {4, 40};
  for (int k = 0; k < 2; ++k) {
    std::uint8_t field[4];
    put_u32(field, values[k]);
    while (true) {
      const ssize_t n = ::pwrite(fd, field, sizeof field, offsets[k]);
      if (n == static_cast<ssize_t>(sizeof field)) break;
      if (n < 0 && errno == EINTR) continue;
      // A short write sets no `errno`, so it is reported as an I/O error.
      return std::unexpected(os_error_text(n < 0 ? errno : EIO));
    }
  }
  return {};
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    // The file held so far must be completed and closed before its descriptor and buffer are
    // replaced, or its buffered samples would be lost. The source gives up its descriptor, so its
    // destructor finds nothing to close.
    close_wav_writer(*this);
    file = std::move(other.file);
    spec = other.spec;
    buffer = std::move(other.buffer);
    data_bytes = other.data_bytes;
  }
  return *this;
}

// A writer dropped without `finalize_wav_writer` still gets its buffered data and sizes written,
// but any error goes unreported.
WavWriter::~WavWriter() { close_wav_writer(*this); }

std::expected<WavWriter, std::string> create_wav_writer(const std::filesystem::path& path, const WavSpec& spec) {
  // Without channels the frame size would be 0, and `write_sizes` divides by it.
  if (spec.channels == 0) return std::unexpected(std::string("A WAV file needs at least one channel"));
  WavWriter writer;
  writer.spec = spec;
  writer.file = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (writer.file.fd < 0) return std::unexpected(last_os_error_text());
  writer.buffer.reserve(kWavWriteBufferBytes);
  const auto header = canonical_wav_header(spec, 0);
  std::size_t written = 0;
  const std::string_view bytes(reinterpret_cast<const char*>(header.data()), header.size());
  if (int err = write_all(writer.file.fd, bytes, written); err != 0) {
    // Closed directly, so the destructor finds no open file and does not patch sizes into an
    // incomplete header.
    writer.file.close_now();
    return std::unexpected(os_error_text(err));
  }
  return writer;
}

std::expected<void, std::string> write_wav_samples(WavWriter& writer, std::span<const std::int16_t> samples) {
  if (auto room = check_room(writer, samples.size()); !room) return room;
  // On a little-endian host the samples already have the file's byte order and are appended as
  // they lie in memory; otherwise they are swapped block by block on the stack.
  if constexpr (std::endian::native == std::endian::little) {
    if (int err = append_bytes(writer, reinterpret_cast<const char*>(samples.data()), samples.size() * 2); err != 0)
      return std::unexpected(os_error_text(err));
  } else {
    std::uint8_t block[kConvertBlock * 2];
    for (std::size_t start = 0; start < samples.size(); start += kConvertBlock) {
      const std::size_t n = std::min(kConvertBlock, samples.size() - start);
      for (std::size_t i = 0; i < n; ++i) put_u16(block + 2 * i, static_cast<std::uint16_t>(samples[start + i]));
      if (int err = append_bytes(writer, reinterpret_cast<const char*>(block), n * 2); err != 0)
        return std::unexpected(os_error_text(err));
    }
  }
  return {};
}

std::expected<void, std::string> write_wav_silence(WavWriter& writer, std::uint64_t count) {
  if (auto room = check_room(writer, count); !room) return room;
  static constexpr char kZeros[kConvertBlock * 2] = {};
  while (count > 0) {
    // Long silence reuses one block of zeros: 10,000 samples go out as 4,096, 4,096 and 1,808.
    const std::uint64_t n = std::min<std::uint64_t>(count, kConvertBlock);
    if (int err = append_bytes(writer, kZeros, static_cast<std::size_t>(n) * 2); err != 0)
      return std::unexpected(os_error_text(err));
    count -= n;
  }
  return {};
}

// Leaves the writer open and usable. The order matters: flushing first meets the empty-buffer rule
// of `write_sizes`, and if it fails the old sizes stay, which cover less than the file holds.
std::expected<void, std::string> update_wav_header(WavWriter& writer) {
  if (writer.file.fd < 0) return std::unexpected(std::string(kClosed));
  if (int err = flush_buffer(writer); err != 0) return std::unexpected(os_error_text(err));
  return write_sizes(writer);
}

std::expected<void, std::string> finalize_wav_writer(WavWriter& writer) {
  auto done = update_wav_header(writer);
  // The file is closed on failure too, and the first error is the one returned.
  if (!done) {
    close_wav_writer(writer);
    return done;
  }
  // Closing can itself report a failed write, so its result counts as part of the finalisation.
  if (int err = writer.file.close_now(); err != 0) return std::unexpected(os_error_text(err));
  return {};
}

void close_wav_writer(WavWriter& writer) {
  // Makes a second close harmless, which the destructor relies on after `finalize_wav_writer`.
  if (writer.file.fd < 0) return;
  // Bytes that cannot be written are not counted, so the sizes never lead the data.
  if (flush_buffer(writer) != 0) writer.data_bytes -= writer.buffer.size();
  // Whatever could not be written is given up here, so that `write_sizes` finds the buffer empty.
  writer.buffer.clear();
  (void)write_sizes(writer);
  writer.file.close_now();
}

std::expected<WavReader, std::string> open_wav_reader(const std::filesystem::path& path) {
  WavReader reader;
  // Non-blocking, so a FIFO in a track's place is refused below instead of waited on.
  reader.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reader.file.fd < 0) return std::unexpected(last_os_error_text());
  struct stat st{};
  if (::fstat(reader.file.fd, &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("The WAV path is not a regular file"));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  int fd = reader.file.fd;
  int err = 0;
  std::uint8_t riff[12];
  if (!read_exact_at(fd, riff, sizeof riff, 0, err))
    return std::unexpected(header_error(err, "The file is too short for a WAV header"));
  if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected(std::string("The file is not a RIFF file"));
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected(std::string("The RIFF file is not a WAVE file"));

  // Walk the chunks up to "data"; "fmt " must come first, others are skipped.
  bool have_format = false;
  std::uint64_t offset = sizeof riff;
  while (true) {
    std::uint8_t chunk[8];
    // Each turn moves the offset on by at least the 8 bytes of a chunk header, so a file without a
    // data chunk ends the walk here, at its end.
    if (!read_exact_at(fd, chunk, sizeof chunk, offset, err))
      return std::unexpected(header_error(err, "The WAV file has no data chunk"));
    const std::uint32_t size = get_u32(chunk + 4);
    offset += sizeof chunk;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      // A longer format chunk is accepted: its first 16 bytes are read and the rest is skipped
      // with the chunk.
      if (size < 16) return std::unexpected(fmt::format("The WAV format chunk is too short ({} bytes)", size));
      std::uint8_t format[16];
      if (!read_exact_at(fd, format, sizeof format, offset, err))
        return std::unexpected(header_error(err, "The WAV format chunk is cut short"));
      const std::uint16_t tag = get_u16(format);
      const std::uint16_t channels = get_u16(format + 2);
      const std::uint16_t align = get_u16(format + 12);
      const std::uint16_t bits = get_u16(format + 14);
      if (tag != kPcmFormat) return std::unexpected(fmt::format("Unsupported WAV format tag {}", tag));
      if (bits != kBitsPerSample) return std::unexpected(fmt::format("Unsupported WAV sample size of {} bits", bits));
      if (channels == 0) return std::unexpected(std::string("The WAV file has no channels"));
      if (align != 2u * channels)
        return std::unexpected(fmt::format("The WAV block align {} does not match {} channels", align, channels));
      reader.spec = WavSpec{.channels = channels, .sample_rate = get_u32(format + 4)};
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::unexpected(std::string("The WAV file has no format chunk before its data"));
      // The stated size is not taken at its word, because the header may not match the file. If it
      // states 1,000 bytes and 601 follow, 300 samples are readable; if more than 1,000 follow,
      // the count stays at 500.
      const std::uint64_t present = file_size > offset ? file_size - offset : 0;
      reader.data_offset = offset;
      reader.total_samples = std::min<std::uint64_t>(size, present) / 2;
      return reader;
    }
    // A chunk of 5 bytes takes up 6, so the next header is looked for after the padding byte.
    offset += size + (size & 1u);  // chunks are padded to even sizes
  }
}

// Counts single samples, not frames. Returns 0 at the end of the data, and also for an empty
// `out`.
std::expected<std::size_t, std::string> read_wav_samples(WavReader& reader, std::span<std::int16_t> out) {
  const std::uint64_t left = reader.total_samples - reader.next_sample;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size()));
  if (n == 0) return 0;
  int err = 0;
  if (!read_exact_at(reader.file.fd, out.data(), n * 2, reader.data_offset + 2 * reader.next_sample, err))
    return std::unexpected(err != 0 ? os_error_text(err) : std::string("The WAV data ends before its stated size"));
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(out[i])));
  }
  // Moved on only after a complete read, so a call that failed can be repeated from the same
  // sample.
  reader.next_sample += n;
  return n;
}

}  // namespace tovalmie
