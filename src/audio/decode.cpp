/*
 * Pulls packets from one audio file, decodes the chosen track and gathers a mono float signal.
 * `decode_audio_file` drives it: `open_container` sets up the byte stream and probes it,
 * `open_decoder` readies the codec, then packets of the track pass through `decode_packet`,
 * `drain_decoder` and `append_frame` into `append_mono_samples`. `MonoSignal` carries the growing
 * result and its rate along that path. One packet and one frame are reused for the whole file, so
 * their data is released between uses. Failures travel back as finished message texts.
 */
#include "audio/decode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "util/fs.h"
#include "util/os_error.h"
#include "util/paths.h"
#include "util/text.h"

namespace tovalmie {

namespace {

// FFmpeg's bytes per read from our file descriptor.
constexpr int kIoBufferBytes = 64 * 1024;
// FFmpeg wraps OS error numbers as their negatives; its own codes are far larger tags.
constexpr int kLargestOsErrno = 4095;

// One owner per FFmpeg handle.
struct IoContextFree {
  void operator()(AVIOContext* io) const {
    // The buffer is freed through the context because FFmpeg may have replaced the one it was
    // given, and `avio_context_free` leaves it alone. `unique_ptr` does not call this on null, so
    // `io` can be read.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
// With `AVFMT_FLAG_CUSTOM_IO` set, closing leaves `pb` alone, so the I/O context is freed once, by
// its own owner.
struct FormatContextClose {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct CodecContextFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextClose>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Drops the packet's data when the loop moves on, whichever way.
struct PacketUnref {
  // Borrowed: only the data is dropped, and the packet itself stays with its `PacketPtr` for the
  // next read.
  AVPacket* packet;
  ~PacketUnref() { av_packet_unref(packet); }
};

// Splits the two kinds of code by size: -2 is within the OS range and becomes the text for errno
// 2, while `AVERROR_EOF` lies far below -4095 and goes to `av_strerror`.
std::string av_error_text(int error) {
  if (error < 0 && -error <= kLargestOsErrno) return os_error_text(-error);
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

// `form` is known only at run time here, hence `fmt::runtime`; it must be a valid format string,
// as a malformed one throws.
std::string failure(std::string_view form, std::string_view detail) {
  return fmt::format(fmt::runtime(form), detail);
}

// The library's own messages would only reach standard error; failures come back as
// values instead.
void silence_library_log() {
  // The log level is global to the process, so one call serves later decodes too, and `call_once`
  // keeps concurrent first decodes from racing on it.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// FFmpeg's read callback. A short read is fine, but the end must be reported as `AVERROR_EOF` and
// not as 0, and a read interrupted by a signal is tried again rather than ending the decode.
int read_descriptor(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = *static_cast<const int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// FFmpeg's seek callback. `AVSEEK_SIZE` asks for the file's size and must not move the position.
// `AVSEEK_FORCE` is a flag added to `whence` that `lseek` does not know, so it is masked off:
// 0x20001 becomes 1, `SEEK_CUR`.
std::int64_t seek_descriptor(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<const int*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return AVERROR(errno);
    return status.st_size;
  }
  const off_t position = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : position;
}

// Containers that name other files or addresses (playlists, references) get nothing.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The pieces of an opened file, in the order they must be released.
struct OpenedFile {
  // Members are destroyed from the last to the first: the format lets go of the I/O context, that
  // of the descriptor cell, and the descriptor closes last. Reordering them would leave a later
  // release using something already gone.
  UniqueFd file;
  // On the heap so that its address, which the callbacks hold, stays the same when the
  // `OpenedFile` is moved out to the caller.
  std::unique_ptr<int> fd_cell;  // the descriptor as FFmpeg's callbacks see it
  IoContextPtr io;
  FormatContextPtr format;
};

// Each piece goes into `opened` as soon as it can be owned, so an early return releases whatever
// was built so far. Failures up to the I/O context count as failing to open; later ones as an
// unsupported file.
std::expected<OpenedFile, std::string> open_container(const std::filesystem::path& path) {
  OpenedFile opened;
  // Opening never waits: a FIFO would otherwise block here until some program writes
  // to it. Only a regular file is read; a FIFO, a device or a folder has no end to
  // decode towards, or nothing to decode.
  if (path_holds_nul(path.native())) return std::unexpected(failure(kAudioFileOpenFailed, kPathHoldsNul));
  // `c_str()` is read only up to its first NUL, so without the check above a name holding one
  // could open a different, shorter path.
  opened.file = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (opened.file.fd < 0) return std::unexpected(failure(kAudioFileOpenFailed, last_os_error_text()));
  // Asks the descriptor, not the path, so the file checked is the file read even if the path is
  // replaced meanwhile.
  struct stat status {};
  if (::fstat(opened.file.fd, &status) != 0)
    return std::unexpected(failure(kAudioFileOpenFailed, last_os_error_text()));
  if (!S_ISREG(status.st_mode)) return std::unexpected(failure(kAudioFileOpenFailed, kNotARegularFile));

  opened.fd_cell = std::make_unique<int>(opened.file.fd);
  // Has to come from `av_malloc`, since FFmpeg may free or reallocate it. Nothing owns it until
  // the context exists, which is why the failure below frees it by hand.
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return std::unexpected(failure(kAudioFileOpenFailed, av_error_text(AVERROR(ENOMEM))));
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, 0, opened.fd_cell.get(), read_descriptor, nullptr,
                                       seek_descriptor);
  if (io == nullptr) {
    av_free(buffer);
    return std::unexpected(failure(kAudioFileOpenFailed, av_error_text(AVERROR(ENOMEM))));
  }
  opened.io.reset(io);

  // Stays a raw pointer until the open has succeeded.
  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) return std::unexpected(failure(kAudioFileUnsupported, av_error_text(AVERROR(ENOMEM))));
  // Set before the open, so FFmpeg reads through our callbacks instead of opening the name itself.
  format->pb = opened.io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuse_nested_open;
  // The name only serves the probe as a hint, by its extension.
  const std::string extension = path.extension().string();
  // An extension that is not valid UTF-8 gives no hint, and the probe goes by the content alone.
  const std::string hint = is_valid_utf8(extension) ? path.string() : std::string();
  // Frees `format` itself when it fails.
  if (const int error = avformat_open_input(&format, hint.c_str(), nullptr, nullptr); error < 0)
    return std::unexpected(failure(kAudioFileUnsupported, av_error_text(error)));
  // Taking ownership any earlier would free the context twice after a failed open.
  opened.format.reset(format);
  // Reads ahead to fill in parameters the header may lack; the packets it reads are kept and come
  // again from `av_read_frame`.
  if (const int error = avformat_find_stream_info(format, nullptr); error < 0)
    return std::unexpected(failure(kAudioFileUnsupported, av_error_text(error)));
  return opened;
}

// Opus is turned away before the lookup, so the answer is the same whether or not this FFmpeg can
// decode it. The stream's parameters must be in the context before `avcodec_open2`, as decoders
// set themselves up from them.
std::expected<CodecContextPtr, std::string> open_decoder(const AVStream& stream) {
  const AVCodecParameters& parameters = *stream.codecpar;
  if (parameters.codec_id == AV_CODEC_ID_OPUS) return std::unexpected(std::string(kAudioFileOpusRefused));
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr)
    return std::unexpected(
        failure(kAudioFileUnsupportedCodec, fmt::format("no decoder for {}", avcodec_get_name(parameters.codec_id))));
  CodecContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return std::unexpected(failure(kAudioFileUnsupportedCodec, av_error_text(AVERROR(ENOMEM))));
  if (const int error = avcodec_parameters_to_context(context.get(), &parameters); error < 0)
    return std::unexpected(failure(kAudioFileUnsupportedCodec, av_error_text(error)));
  // The unit of the packets' timestamps, which the codec parameters do not carry.
  context->pkt_timebase = stream.time_base;
  if (const int error = avcodec_open2(context.get(), codec, nullptr); error < 0)
    return std::unexpected(failure(kAudioFileUnsupportedCodec, av_error_text(error)));
  return context;
}

// Planar formats are folded into their packed twins first, so `AV_SAMPLE_FMT_FLTP` gives `F32` as
// `AV_SAMPLE_FMT_FLT` does; `append_frame` passes the layout on separately.
std::optional<SampleEncoding> encoding_of(AVSampleFormat format) {
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return SampleEncoding::U8;
    case AV_SAMPLE_FMT_S16: return SampleEncoding::S16;
    case AV_SAMPLE_FMT_S32: return SampleEncoding::S32;
    case AV_SAMPLE_FMT_S64: return SampleEncoding::S64;
    case AV_SAMPLE_FMT_FLT: return SampleEncoding::F32;
    case AV_SAMPLE_FMT_DBL: return SampleEncoding::F64;
    default: return std::nullopt;
  }
}

// The decode in progress: the signal so far and the rate its first buffer fixed.
struct MonoSignal {
  std::vector<float> samples;
  // 0 until a buffer with samples arrives; `append_frame` refuses rates of 0 or less, so it cannot
  // be mistaken for a real one.
  std::uint32_t sample_rate = 0;
};

// An empty buffer is passed over before its rate is looked at, so it neither fixes the rate nor
// fails the decode.
std::expected<void, std::string> append_frame(const AVFrame& frame, MonoSignal& signal) {
  if (frame.nb_samples <= 0) return {};
  if (frame.sample_rate <= 0) return std::unexpected(failure(kAudioFileDecodeFailed, "the decoder gave no sample rate"));
  const auto rate = static_cast<std::uint32_t>(frame.sample_rate);
  // After a first buffer at 44100, one at 48000 ends the decode, since a single rate describes all
  // of `samples`.
  if (signal.sample_rate == 0) signal.sample_rate = rate;
  else if (rate != signal.sample_rate) return std::unexpected(std::string(kAudioFileRateChanged));
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const auto encoding = encoding_of(format);
  if (!encoding)
    return std::unexpected(failure(kAudioFileDecodeFailed, fmt::format("unknown sample format {}", static_cast<int>(format))));
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  // `extended_data` is used because `data` has room for only eight planes. Six planar channels
  // give six planes; packed stereo gives one.
  append_mono_samples(SampleBuffer{.encoding = *encoding,
                                   .planar = planar,
                                   .channels = channels,
                                   .frames = static_cast<std::size_t>(frame.nb_samples),
                                   .planes = std::span<const std::uint8_t* const>(
                                       frame.extended_data, planar ? static_cast<std::size_t>(channels) : 1)},
                      signal.samples);
  return {};
}

// Takes every buffer the decoder has ready. Damaged input shows here too, as the
// decoder works through what it was sent, and is skipped the same way.
std::expected<void, std::string> drain_decoder(AVCodecContext& decoder, AVFrame& frame, MonoSignal& signal) {
  for (;;) {
    // `EAGAIN` means the decoder wants another packet, `AVERROR_EOF` that it is fully flushed;
    // both are the normal way out.
    const int received = avcodec_receive_frame(&decoder, &frame);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
    if (received == AVERROR_INVALIDDATA) continue;
    if (received < 0) return std::unexpected(failure(kAudioFileDecodeFailed, av_error_text(received)));
    auto appended = append_frame(frame, signal);
    // The samples have been copied by now, so the buffer is released before the result is checked,
    // on failure too.
    av_frame_unref(&frame);
    if (!appended) return appended;
  }
}

// Sends one packet (null: the end) and takes what it yields; a damaged packet is
// dropped silently.
std::expected<void, std::string> decode_packet(AVCodecContext& decoder, const AVPacket* packet, AVFrame& frame,
                                               MonoSignal& signal) {
  // `EAGAIN` counts as a failure here: the decoder is drained after each send, so it should always
  // have room for the next packet.
  const int sent = avcodec_send_packet(&decoder, packet);
  if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR_EOF)
    return std::unexpected(failure(kAudioFileDecodeFailed, av_error_text(sent)));
  return drain_decoder(decoder, frame, signal);
}

// New codec parameters in the middle of the track: the stream was restarted.
bool restarts_stream(const AVPacket& packet) {
  // Only the presence of the side data matters, so its size is not asked for.
  return av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr) != nullptr ||
         av_packet_get_side_data(&packet, AV_PKT_DATA_PARAM_CHANGE, nullptr) != nullptr;
}

template <typename T>
T load(const std::uint8_t* plane, std::size_t index) {
  // Copied bytewise because the plane is a plain byte pointer with no promised alignment for `T`.
  // `index` counts samples, not bytes: for 16-bit samples, index 3 reads bytes 6 and 7.
  T value;
  std::memcpy(&value, plane + index * sizeof(T), sizeof(T));
  return value;
}

// Needs at least one channel and a plane for each one read. Samples are converted before they are
// summed, so integers cannot overflow: 16-bit 16384 and -8192 become 0.5 and -0.25, and the frame
// yields 0.125.
template <typename T, typename Convert>
void mix_buffer(const SampleBuffer& buffer, Convert convert, std::vector<float>& out) {
  const auto channels = static_cast<std::size_t>(buffer.channels);
  const float count = static_cast<float>(buffer.channels);
  for (std::size_t i = 0; i < buffer.frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) {
      // In packed stereo, frame 1 is at indexes 2 and 3; in planar stereo it is at index 1 of both
      // planes.
      const T sample = buffer.planar ? load<T>(buffer.planes[c], i) : load<T>(buffer.planes[0], i * channels + c);
      sum += convert(sample);
    }
    out.push_back(sum / count);
  }
}

}  // namespace

void append_mono_samples(const SampleBuffer& buffer, std::vector<float>& out) {
  // Keeps `mix_buffer` from dividing by zero channels or reading a plane that is not there.
  if (buffer.channels <= 0 || buffer.planes.empty()) return;
  switch (buffer.encoding) {
    case SampleEncoding::U8:
      // 0 becomes -1, 128 becomes 0 and 255 becomes 0.9921875.
      mix_buffer<std::uint8_t>(buffer, [](std::uint8_t x) { return static_cast<float>(x) / 128.0f - 1.0f; }, out);
      break;
    case SampleEncoding::S16:
      mix_buffer<std::int16_t>(buffer, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; }, out);
      break;
    case SampleEncoding::S32:
      // The largest value rounds up to 2147483648 as a float, so it gives exactly 1.0.
      mix_buffer<std::int32_t>(buffer, [](std::int32_t x) { return static_cast<float>(x) / 2147483648.0f; }, out);
      break;
    case SampleEncoding::S64:
      mix_buffer<std::int64_t>(buffer, [](std::int64_t x) { return static_cast<float>(x) / 9223372036854775808.0f; },
                               out);
      break;
    case SampleEncoding::F32:
      mix_buffer<float>(buffer, [](float x) { return x; }, out);
      break;
    case SampleEncoding::F64:
      mix_buffer<double>(buffer, [](double x) { return static_cast<float>(x); }, out);
      break;
  }
}

std::expected<DecodedAudio, std::string> decode_audio_file(const std::filesystem::path& path) {
  silence_library_log();
  auto opened = open_container(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  AVFormatContext& format = *opened->format;

  // No decoder is asked for here, so a track FFmpeg cannot decode can still be picked and
  // `open_decoder` can name its codec.
  const int track = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (track < 0) return std::unexpected(std::string(kAudioFileNoTrack));
  auto decoder = open_decoder(*format.streams[track]);
  if (!decoder) return std::unexpected(std::move(decoder.error()));

  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(failure(kAudioFileDecodeFailed, av_error_text(AVERROR(ENOMEM))));

  MonoSignal signal;
  for (;;) {
    const int read = av_read_frame(&format, packet.get());
    // A file cut short ends like a complete one: what came before it is kept.
    if (read == AVERROR_EOF || (read < 0 && avio_feof(format.pb))) break;
    if (read < 0) return std::unexpected(failure(kAudioFileReadFailed, av_error_text(read)));
    PacketUnref unref{packet.get()};
    // Tested before the restart check, so new parameters on another track do not end the decode.
    if (packet->stream_index != track) continue;
    // Refused before the packet is sent, so nothing from the restarted stream reaches the signal.
    if (restarts_stream(*packet)) return std::unexpected(std::string(kAudioFileStreamChanged));
    if (auto decoded = decode_packet(**decoder, packet.get(), *frame, signal); !decoded)
      return std::unexpected(std::move(decoded.error()));
  }
  // The decoder may hold back the last buffers until it is told the input ended.
  if (auto flushed = decode_packet(**decoder, nullptr, *frame, signal); !flushed)
    return std::unexpected(std::move(flushed.error()));

  // Keeps the promise that `samples` is never empty. It also means the rate is set, as
  // `append_frame` fixes it before appending.
  if (signal.samples.empty()) return std::unexpected(std::string(kAudioFileNoSamples));
  return DecodedAudio{.samples = std::move(signal.samples), .sample_rate = signal.sample_rate};
}

}  // namespace tovalmie
