// A private PulseAudio server for sound tests, one per `SoundServer` object.
//
// The server runs as a child process in the foreground, with its socket, state and
// cookie in a temporary folder of its own, so tests running in parallel never share a
// server. It has:
// - "tovalmie_speakers", a null sink at 48 kHz stereo, the default sink: what a test
//   plays there is what system-audio capture hears;
// - "tovalmie_mic_feed", a second null sink at 44.1 kHz stereo, and "tovalmie_test_mic"
//   (described "Test Mic"), a source remapped from that sink's monitor, the default
//   source: what a test plays into the feed sink is what the microphone hears. Like a
//   real microphone it delivers a steady stream of silence when nothing plays: a null
//   sink with nothing playing into it renders nothing at all, so the fixture keeps a
//   stream of zeros playing into the feed sink.
// The speakers sink is left idle: like a suspended sound card it delivers nothing
// until something plays, and then only after up to two seconds.
//
// While the object lives, PULSE_SERVER, PULSE_COOKIE and PULSE_CLIENTCONFIG point this
// process's clients at the server; the destructor stops the server (SIGTERM), restores
// the environment and removes the folder. The server is also told to end when the
// thread that started it ends, so a crashed test leaves nothing running.
//
// Header-only, no GoogleTest, so benchmarks can use it too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

// Relative to this folder, so that benchmarks (built without the tests' include path) can use it.
#include "scoped_env.h"
#include "temp_dir.h"

extern char** environ;

namespace tovalmie::testing {

inline constexpr const char* kSpeakersSink = "tovalmie_speakers";
inline constexpr std::uint32_t kSpeakersRate = 48000;
inline constexpr const char* kMicFeedSink = "tovalmie_mic_feed";
inline constexpr const char* kTestMicSource = "tovalmie_test_mic";
inline constexpr const char* kTestMicName = "Test Mic";
inline constexpr std::uint32_t kTestMicRate = 44100;
inline constexpr std::uint16_t kTestMicChannels = 2;

// `seconds` of a sine of `amplitude` at `frequency`, the same in each of `channels`.
inline std::vector<float> sine_wave(float amplitude, double frequency, std::uint32_t rate, double seconds,
                                    std::uint16_t channels = 1) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out;
  out.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    for (std::uint16_t c = 0; c < channels; ++c) out.push_back(x);
  }
  return out;
}

// Where a played tone shows in a recording, by blocks of 10 ms: how long it is loud
// (block RMS above 0.1) and the RMS over those loud blocks. Blocks, not one window:
// on a busy machine a player may run dry for a moment, which delays part of the tone
// and leaves a gap of silence, and the clock-keeping of a track may add one.
struct ToneStats {
  double loud_seconds = 0;
  double rms = 0;
};

template <typename Sample>
ToneStats tone_stats(std::span<const Sample> samples, std::uint32_t rate) {
  const double scale = std::is_integral_v<Sample> ? 1.0 / 32767.0 : 1.0;
  const std::size_t block = std::max<std::uint32_t>(rate / 100, 1);
  double loud_sum = 0;
  std::size_t loud_blocks = 0;
  for (std::size_t at = 0; at + block <= samples.size(); at += block) {
    double sum = 0;
    for (std::size_t i = at; i < at + block; ++i) sum += (samples[i] * scale) * (samples[i] * scale);
    if (std::sqrt(sum / block) > 0.1) {
      loud_sum += sum;
      ++loud_blocks;
    }
  }
  if (loud_blocks == 0) return {};
  return {static_cast<double>(loud_blocks * block) / rate, std::sqrt(loud_sum / (loud_blocks * block))};
}

// A child process started by the fixture (pactl, pacat).
struct SoundProcess {
  pid_t pid = -1;
  // Waits for the end; the exit status, or -1 when killed by a signal.
  int wait() {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class SoundServer {
 public:
  // Starts the server and sets up its sinks and sources. The error says why it could
  // not start, with the end of the server's own log.
  static std::expected<std::unique_ptr<SoundServer>, std::string> start() {
    std::unique_ptr<SoundServer> server(new SoundServer());
    if (auto started = server->launch(); !started) return std::unexpected(started.error());
    return server;
  }

  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ~SoundServer() {
    if (keep_alive_.pid > 0) {
      ::kill(keep_alive_.pid, SIGTERM);
      keep_alive_.wait();
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs pactl against this server; its standard output, or an error with its
  // standard error.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = dir() / "pactl.out";
    const auto err = dir() / "pactl.err";
    auto child = spawn(argv, {}, out, err);
    if (!child) return std::unexpected(child.error());
    const int status = child->wait();
    std::string text = read_text(out);
    if (status != 0) return std::unexpected("pactl " + join(args) + " failed: " + read_text(err));
    return text;
  }

  // Loads a module; its index.
  std::expected<std::uint32_t, std::string> load_module(const std::vector<std::string>& args) {
    std::vector<std::string> all{"load-module"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = pactl(all);
    if (!out) return std::unexpected(out.error());
    return static_cast<std::uint32_t>(std::stoul(*out));
  }

  std::expected<void, std::string> unload_module(std::uint32_t index) {
    auto out = pactl({"unload-module", std::to_string(index)});
    if (!out) return std::unexpected(out.error());
    return {};
  }

  // Starts playing interleaved float samples into `sink`; wait() on the result ends
  // when they have been played (the sink consumes them in real time).
  std::expected<SoundProcess, std::string> start_playing(const std::string& sink, std::span<const float> samples,
                                                         std::uint32_t rate, std::uint16_t channels) {
    const auto file = dir() / ("play-" + std::to_string(++plays_) + ".raw");
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
      if (!out) return std::unexpected("could not write " + file.string());
    }
    return spawn({"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
                  "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
                  // Room for a busy machine: a sink that stalls catches up at once, and what its
                  // stream had not buffered by then is lost, not delayed.
                  "--latency-msec=1000", file.string()},
                 {}, dir() / "pacat.out", dir() / "pacat.err");
  }

  std::expected<void, std::string> play(const std::string& sink, std::span<const float> samples, std::uint32_t rate,
                                        std::uint16_t channels) {
    auto child = start_playing(sink, samples, rate, channels);
    if (!child) return std::unexpected(child.error());
    if (child->wait() != 0) return std::unexpected("pacat failed: " + read_text(dir() / "pacat.err"));
    return {};
  }

  // Restarts `sink`'s rendering clock so it follows the latency its streams (and the
  // streams on its monitor) ask for now, rather than after its current block of up to
  // two seconds. Call it once the streams are connected.
  std::expected<void, std::string> wake_sink(const std::string& sink) {
    if (auto r = pactl({"suspend-sink", sink, "1"}); !r) return std::unexpected(r.error());
    if (auto r = pactl({"suspend-sink", sink, "0"}); !r) return std::unexpected(r.error());
    return {};
  }

  // Waits until something plays into `sink`.
  std::expected<void, std::string> wait_until_running(const std::string& sink) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
      auto sinks = pactl({"list", "short", "sinks"});
      if (!sinks) return std::unexpected(sinks.error());
      std::istringstream lines(*sinks);
      for (std::string line; std::getline(lines, line);)
        if (line.find("\t" + sink + "\t") != std::string::npos && line.ends_with("RUNNING")) return {};
      if (std::chrono::steady_clock::now() > give_up) return std::unexpected(sink + " did not start running: " + *sinks);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Record streams of clients (the server's own modules' streams left out); -1 when
  // pactl fails.
  int client_record_streams() {
    auto out = pactl({"list", "short", "source-outputs"});
    if (!out) return -1;
    int n = 0;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("protocol-native.c") != std::string::npos) ++n;
    return n;
  }

  // Module indices, for tests that take devices away.
  std::uint32_t speakers_module = 0;
  std::uint32_t mic_feed_module = 0;
  std::uint32_t test_mic_module = 0;

 private:
  SoundServer() = default;

  std::expected<void, std::string> launch() {
    const std::string socket = (dir() / "native").string();
    { std::ofstream(dir() / "client.conf") << "autospawn = no\n"; }
    env_.emplace_back(std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + socket));
    env_.emplace_back(std::make_unique<ScopedEnv>("PULSE_COOKIE", (dir() / "cookie").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("PULSE_CLIENTCONFIG", (dir() / "client.conf").string()));

    const std::vector<std::string> argv{
        "pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--use-pid-file=no",
        "--realtime=no", "--high-priority=no", "--disable-shm=yes", "--log-level=info",
        "--log-target=file:" + (dir() / "server.log").string(),
        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    if (auto started = start_server(argv); !started) return started;

    // Ready once pactl gets an answer.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return std::unexpected("the sound server exited at start: " + server_log());
      }
      if (std::filesystem::exists(socket) && pactl({"info"})) break;
      if (std::chrono::steady_clock::now() > give_up)
        return std::unexpected("the sound server did not answer within 10 s: " + server_log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const std::string mic_rate = std::to_string(kTestMicRate);
    auto speakers = load_module({"module-null-sink", std::string("sink_name=") + kSpeakersSink,
                                 "rate=" + std::to_string(kSpeakersRate), "channels=2",
                                 "sink_properties=device.description=Speakers"});
    if (!speakers) return std::unexpected(speakers.error());
    speakers_module = *speakers;
    auto feed = load_module({"module-null-sink", std::string("sink_name=") + kMicFeedSink, "rate=" + mic_rate,
                             "channels=" + std::to_string(kTestMicChannels),
                             "sink_properties=device.description=Mic_feed"});
    if (!feed) return std::unexpected(feed.error());
    mic_feed_module = *feed;
    auto mic = load_module({"module-remap-source", std::string("master=") + kMicFeedSink + ".monitor",
                            std::string("source_name=") + kTestMicSource,
                            std::string("source_properties='device.description=\"") + kTestMicName + "\"'"});
    if (!mic) return std::unexpected(mic.error());
    test_mic_module = *mic;
    if (auto r = pactl({"set-default-sink", kSpeakersSink}); !r) return std::unexpected(r.error());
    if (auto r = pactl({"set-default-source", kTestMicSource}); !r) return std::unexpected(r.error());
    auto zeros = spawn({"pacat", "--playback", "--raw", std::string("--device=") + kMicFeedSink, "--format=float32le",
                        "--rate=" + mic_rate, "--channels=" + std::to_string(kTestMicChannels), "--latency-msec=200",
                        "--stream-name=keep-alive", "/dev/zero"},
                       {}, dir() / "keep-alive.out", dir() / "keep-alive.err");
    if (!zeros) return std::unexpected(zeros.error());
    keep_alive_ = *zeros;
    // An idle null sink renders in blocks of two seconds and only looks at the latency
    // its streams ask for when a block ends; suspending and resuming it starts the
    // short blocks the zero stream asks for at once.
    if (auto r = wait_until_running(kMicFeedSink); !r) return r;
    if (auto r = wake_sink(kMicFeedSink); !r) return r;
    return {};
  }

  // The child environment: this process's, with HOME and the runtime folder moved into
  // the server's folder so nothing lands in the user's own.
  std::vector<std::string> child_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("XDG_CONFIG_HOME="))
        continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + dir().string());
    env.push_back("XDG_RUNTIME_DIR=" + dir().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir() / "config").string());
    return env;
  }

  static std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }

  // fork and exec rather than posix_spawn: the child asks to be ended with its parent.
  std::expected<void, std::string> start_server(std::vector<std::string> argv) {
    auto env = child_env();
    auto args = pointers(argv);
    auto envp = pointers(env);
    const pid_t parent = ::getpid();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ < 0) return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_fd);
    return {};
  }

  std::expected<SoundProcess, std::string> spawn(std::vector<std::string> argv, std::optional<std::filesystem::path> in,
                                                 const std::filesystem::path& out, const std::filesystem::path& err) {
    auto env = child_env();
    auto args = pointers(argv);
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in ? in->c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    SoundProcess child;
    const int rc = ::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(argv[0] + " could not start: " + std::strerror(rc));
    return child;
  }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string server_log() const {
    std::string text = read_text(dir() / "server.log");
    if (text.empty()) return "(the server wrote no log; is the package pulseaudio installed?)";
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  static std::string join(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  pid_t pid_ = -1;
  SoundProcess keep_alive_;
  int plays_ = 0;
};

}  // namespace tovalmie::testing
