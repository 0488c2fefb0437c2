/*
 * Exercises the sound layer against a private server: connecting, listing sources and sinks, and
 * recording. Record streams hand their samples and failures to handlers that run on the
 * connection's loop thread, and a Collected object gathers them under a mutex for the test thread.
 * The recording tests open a stream, let it settle, play a known tone, wait for the last
 * fragments, then drop the stream before looking at the samples. Further cases cover a source that
 * vanishes, a source that does not exist and a server that cannot be reached.
 */
#include "audio/pulse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "support/scoped_env.h"
#include "support/sound_server_fixture.h"
#include "support/temp_dir.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;
using testing::kSpeakersRate;
using testing::kSpeakersSink;
using testing::kTestMicChannels;
using testing::kTestMicName;
using testing::kTestMicRate;
using testing::kTestMicSource;

// What a record stream delivered, collected on the loop thread.
struct Collected {
  // Guards both vectors, since the loop thread appends to them while the test thread may be
  // reading.
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::string> failures;

  // The handlers hold a plain pointer to this object, so it must stay in place and outlive the
  // stream that calls them. The tests therefore declare it before the stream, which is then
  // destroyed first.
  PulseRecordHandlers handlers() {
    return {
        .on_samples =
            [this](std::span<const float> s) {
              std::lock_guard lock(mutex);
              samples.insert(samples.end(), s.begin(), s.end());
            },
        .on_failure =
            [this](const std::string& error) {
              std::lock_guard lock(mutex);
              failures.push_back(error);
            },
    };
  }
  // Takes the lock for one reading, so a test can poll for a failure while the stream is still
  // live.
  std::size_t failure_count() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
};

using PulseLayer = testing::SoundServerTest;

TEST_F(PulseLayer, ReportsTheDefaultsSourcesAndSinks) {
  auto connection = connect_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  auto info = pulse_server_info(**connection);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->default_sink, kSpeakersSink);
  EXPECT_EQ(info->default_source, kTestMicSource);

  auto sources = pulse_list_sources(**connection);
  ASSERT_TRUE(sources) << sources.error();
  // Sources are looked up by name, as their place in the list depends on the index the server gave
  // them.
  const auto mic = std::ranges::find(*sources, std::string(kTestMicSource), &PulseSource::name);
  ASSERT_NE(mic, sources->end());
  EXPECT_EQ(mic->description, kTestMicName);
  EXPECT_FALSE(mic->is_monitor);
  EXPECT_EQ(mic->rate, kTestMicRate);
  EXPECT_EQ(mic->channels, kTestMicChannels);
  EXPECT_EQ(mic->channel_map, "front-left,front-right");
  const auto monitor = std::ranges::find(*sources, std::string(kSpeakersSink) + ".monitor", &PulseSource::name);
  ASSERT_NE(monitor, sources->end());
  EXPECT_TRUE(monitor->is_monitor);
  // The list must come back in index order, which gives callers a stable order to choose from.
  EXPECT_TRUE(std::ranges::is_sorted(*sources, {}, &PulseSource::index));

  auto sink = pulse_sink_by_name(**connection, kSpeakersSink);
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_EQ(sink->monitor_source, std::string(kSpeakersSink) + ".monitor");
  EXPECT_EQ(sink->rate, kSpeakersRate);

  // A name the server does not know must come back as an error with the library's text, not as an
  // empty sink.
  auto missing = pulse_sink_by_name(**connection, "no_such_sink");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such entity");
}

TEST_F(PulseLayer, RecordStreamDeliversWhatIsPlayed) {
  auto connection = connect_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  Collected collected;
  // The two-channel source is asked for as one channel, so the samples arrive already mixed to
  // mono and can be measured as a single tone.
  auto stream = open_pulse_record(*connection,
                                  {.source = kTestMicSource, .rate = kTestMicRate, .channels = 1, .channel_map = "", .stream_name = "t"},
                                  collected.handlers());
  ASSERT_TRUE(stream) << stream.error().message;
  const auto tone = testing::sine_wave(0.5f, 440.0, kTestMicRate, 0.5, kTestMicChannels);
  // A new stream settles for a few fragments before it records what is played.
  std::this_thread::sleep_for(3 * kPulseFragment);
  ASSERT_TRUE(server->play(testing::kMicFeedSink, tone, kTestMicRate, kTestMicChannels));
  // The last fragment of the tone arrives up to one fragment after the tone ends.
  std::this_thread::sleep_for(3 * kPulseFragment);
  // The stream is dropped before the mutex is taken. After that no more samples arrive, and a
  // callback waiting for the lock cannot hold up the drop.
  stream->reset();

  std::lock_guard lock(collected.mutex);
  const auto tone_seen = testing::tone_stats(std::span<const float>(collected.samples), kTestMicRate);
  // The silence recorded around the tone does not count as loud, so just the 0.5 s of tone
  // remains. The RMS of a sine of amplitude 0.5 is about 0.3536.
  EXPECT_NEAR(tone_seen.loud_seconds, 0.5, 0.05);
  EXPECT_NEAR(tone_seen.rms, 0.3536, 0.01);
  EXPECT_TRUE(collected.failures.empty());
}

// Both tracks' streams on the captures' one connection, with fragments far shorter than
// the loop's wake interval: the server sends many pieces while the loop sleeps, and
// every one of them is read when it wakes, for both streams.
TEST_F(PulseLayer, CaptureConnectionCarriesTwoStreamsOfSmallPiecesWithoutFallingBehind) {
  auto connection = connect_capture_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  // Asking again while the first connection is held must return the same object, so both captures
  // share one loop.
  auto again = connect_capture_pulse("test");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(connection->get(), again->get()) << "one connection while it is in use";

  // Collected contains a mutex, so a Track can be neither copied nor moved; the array is built in
  // place and the loops take references. The stream is declared after collected and so is
  // destroyed before the handlers' target.
  struct Track {
    std::string source, sink;
    std::uint32_t rate;
    std::uint8_t channels;
    Collected collected;
    std::unique_ptr<PulseRecordStream> stream;
  } tracks[2] = {{kTestMicSource, testing::kMicFeedSink, kTestMicRate, kTestMicChannels, {}, {}},
                 {std::string(kSpeakersSink) + ".monitor", kSpeakersSink, kSpeakersRate, 2, {}, {}}};
  for (Track& track : tracks) {
    auto stream = open_pulse_record(*connection,
                                    {.source = track.source, .rate = track.rate, .channels = 1, .channel_map = "",
                                     .stream_name = "t", .fragment = 5ms},
                                    track.collected.handlers());
    ASSERT_TRUE(stream) << stream.error().message;
    track.stream = std::move(*stream);
  }
  ASSERT_TRUE(server->wake_sink(kSpeakersSink));
  std::this_thread::sleep_for(3 * kPulseFragment);
  std::vector<testing::SoundProcess> players;
  for (Track& track : tracks) {
    // Silence after the tone keeps a null sink rendering until the tone is through.
    auto tone = testing::sine_wave(0.5f, 440.0, track.rate, 1.0, track.channels);
    // Adds 0.3 s of zeros: rate * channels values make one second, and multiplying by 3 before
    // dividing by 10 keeps the integer result exact. At 48000 Hz in stereo this is 28800 values.
    tone.resize(tone.size() + track.rate * track.channels * 3 / 10, 0.0f);
    auto player = server->start_playing(track.sink, tone, track.rate, track.channels);
    ASSERT_TRUE(player) << player.error();
    players.push_back(*player);
  }
  // The wait comes after both players have started, so the two streams carry sound at the same
  // time.
  for (auto& player : players) player.wait();
  // The loop may sleep for a whole wake interval before it reads the last pieces, so dropping the
  // streams sooner could cut off the end of a tone.
  std::this_thread::sleep_for(kPulseWakeInterval + 100ms);
  for (Track& track : tracks) {
    // Dropped before the lock for the same reason as a single stream: the collected samples must
    // be final when they are measured.
    track.stream.reset();
    std::lock_guard lock(track.collected.mutex);
    const auto tone_seen = testing::tone_stats(std::span<const float>(track.collected.samples), track.rate);
    EXPECT_NEAR(tone_seen.loud_seconds, 1.0, 0.05) << track.source;
    EXPECT_TRUE(track.collected.failures.empty()) << track.source;
  }
}

// A 16-bit source read as 16-bit samples and converted here must give exactly the
// floats the server's own conversion gives: the recorded tracks may not change with
// the format the stream asks for. The microphone is read in its own layout; the
// speakers' monitor as mono, the server mixing two different channels (odd sums too).
TEST_F(PulseLayer, SixteenBitSourceReadAsSixteenBitGivesTheServersFloats) {
  auto connection = connect_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  auto mic = pulse_source_by_name(**connection, kTestMicSource);
  ASSERT_TRUE(mic) << mic.error();
  // If either device were not 16-bit, the comparison below would no longer test a 16-bit source,
  // so the test stops here.
  ASSERT_TRUE(mic->s16) << "the test microphone is a 16-bit source";
  auto speakers = pulse_sink_by_name(**connection, kSpeakersSink);
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_TRUE(speakers->s16) << "the test speakers are a 16-bit sink";

  // Left and right differ, so a mono read is the server's mix of the two.
  const auto two_tones = [](std::uint32_t rate) {
    // Together the tones peak at no more than 0.5, so neither playing nor mixing them can clip.
    const auto left = testing::sine_wave(0.3f, 441.7, rate, 0.5);
    const auto right = testing::sine_wave(0.2f, 1003.3, rate, 0.5);
    std::vector<float> out;
    // Interleaves the two tones as left, right, left, right.
    for (std::size_t i = 0; i < left.size(); ++i) out.insert(out.end(), {left[i], right[i]});
    out.resize(out.size() + rate * 2 * 3 / 10, 0.0f);
    return out;
  };
  struct Case {
    std::string source;
    std::uint32_t rate;
    std::uint8_t channels;
    std::string channel_map;
    const char* play_into;
  };
  // The first case reads the microphone with its own channels and map, so no mixing is involved.
  // The second asks for mono from the speakers' monitor, so the server has to mix.
  const Case cases[] = {
      {mic->name, mic->rate, mic->channels, mic->channel_map, testing::kMicFeedSink},
      {speakers->monitor_source, speakers->rate, 1, "mono", kSpeakersSink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Collected read_as[2];
    std::unique_ptr<PulseRecordStream> streams[2];
    // Index 0 is the stream read as floats and index 1 the one read as 16-bit samples. Both are
    // open before the sound starts, so they record the same playback.
    for (int s16 = 0; s16 < 2; ++s16) {
      auto stream = open_pulse_record(*connection,
                                      {.source = c.source, .rate = c.rate, .channels = c.channels,
                                       .channel_map = c.channel_map, .s16 = s16 == 1, .stream_name = "t"},
                                      read_as[s16].handlers());
      ASSERT_TRUE(stream) << stream.error().message;
      streams[s16] = std::move(*stream);
    }
    ASSERT_TRUE(server->wake_sink(kSpeakersSink));
    std::this_thread::sleep_for(2 * kPulseFragment);
    ASSERT_TRUE(server->play(c.play_into, two_tones(c.rate), c.rate, 2));
    std::this_thread::sleep_for(kPulseWakeInterval + 200ms);
    for (auto& stream : streams) stream.reset();

    // Both streams get the same source blocks; before the tone both hold exact zeros.
    std::vector<float> from_tone[2];
    for (int s16 = 0; s16 < 2; ++s16) {
      std::lock_guard lock(read_as[s16].mutex);
      const auto& samples = read_as[s16].samples;
      // The streams were opened one after the other and may hold different amounts of leading
      // silence. The first non-zero sample marks the same moment in both, so it serves as the
      // common starting point.
      auto first = std::ranges::find_if(samples, [](float x) { return x != 0.0f; });
      ASSERT_NE(first, samples.end()) << "no tone read, s16=" << s16;
      // Rounds down to the start of a frame, because the first non-zero value may be in the right
      // channel. With two channels, index 7 becomes 7 / 2 * 2 = 6.
      const auto at = static_cast<std::size_t>(first - samples.begin()) / c.channels * c.channels;
      from_tone[s16].assign(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    }
    // The streams are also dropped one after the other, so one may hold a longer tail; just the
    // length both have is compared.
    const std::size_t common = std::min(from_tone[0].size(), from_tone[1].size());
    // rate * channels / 2 values are half a second of sound, the length of the tones. Without this
    // check a very short common part could match and prove little.
    ASSERT_GE(common, std::size_t{c.rate} * c.channels / 2) << "the whole tone was read by both";
    from_tone[0].resize(common);
    from_tone[1].resize(common);
    // The comparison is exact, with no tolerance, since a difference in the last bit would already
    // change the recorded track.
    EXPECT_TRUE(from_tone[0] == from_tone[1]);
    // Makes sure that clearly negative samples were compared too. The left tone reaches -0.3, and
    // an average of both tones can come down to about -0.25, so -0.2 is within reach in both
    // cases.
    EXPECT_TRUE(std::ranges::any_of(from_tone[1], [](float x) { return x <= -0.2f; })) << "the troughs were read";
  }
}

TEST_F(PulseLayer, StreamFailsOnceWhenItsSourceGoesAwayAndIsNotMoved) {
  auto connection = connect_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  Collected collected;
  auto stream = open_pulse_record(*connection,
                                  {.source = kTestMicSource, .rate = kTestMicRate, .channels = 2, .channel_map = "", .stream_name = "t"},
                                  collected.handlers());
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE(server->unload_module(server->test_mic_module));
  // Polls for up to 200 * 10 ms = 2 s and goes on as soon as a failure arrives. The extra 50 ms
  // after it gives a wrong second report time to show up.
  for (int i = 0; i < 200 && collected.failure_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  {
    // The stream is still open here, so the loop thread could call the handlers at this moment;
    // the lock is needed to read the list.
    std::lock_guard lock(collected.mutex);
    ASSERT_EQ(collected.failures.size(), 1u);
    EXPECT_EQ(collected.failures.front(), "Entity killed");
  }
  // A moved stream would appear as a record stream of another source.
  EXPECT_EQ(server->client_record_streams(), 0);
}

TEST_F(PulseLayer, OpeningAMissingSourceFailsAtActivation) {
  auto connection = connect_pulse("test");
  ASSERT_TRUE(connection) << connection.error();
  Collected collected;
  auto stream = open_pulse_record(*connection, {.source = "nothing_here", .rate = 48000, .channels = 1, .channel_map = "", .stream_name = "t"},
                                  collected.handlers());
  ASSERT_FALSE(stream);
  // The missing source is reported by the open call itself, not later through on_failure, and the
  // step tells the caller how far the opening got.
  EXPECT_EQ(stream.error().step, PulseRecordStep::Activate);
  EXPECT_EQ(stream.error().message, "No such entity");
}

TEST(PulseLayerWithoutServer, ConnectingFailsWithTheLibraryTextAndStartsNoServer) {
  testing::TempDir dir;
  // Points to a socket that does not exist, in a folder made for this test, so a server running on
  // the machine cannot answer.
  testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "native").string());
  // Keeps the client library's own runtime files inside the temporary folder as well.
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto connection = connect_pulse("test");
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), "Connection refused");
  // A server started on demand would create its socket at this path, so its absence shows that
  // connecting did not launch one there.
  EXPECT_FALSE(std::filesystem::exists(dir / "native"));
}

}  // namespace
}  // namespace tovalmie
