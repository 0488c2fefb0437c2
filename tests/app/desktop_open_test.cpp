// Links and settings panes handed to the desktop: which links pass, what reaches the
// launcher, and the wait for the main thread.
#include "app/desktop_open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/recording_shell.h"

namespace tovalmie {
namespace {

using namespace std::chrono_literals;

TEST(OpenUrl, OnlyHttpsAndTheSupportMailPass) {
  // The cases below are built from this prefix and cut pieces out of it, so its shape is checked
  // first; a different shape would make them test something else.
  const std::string mail(support_mail_prefix());
  ASSERT_TRUE(mail.starts_with("mailto:") && mail.ends_with("?") && mail.find('@') != std::string::npos) << mail;
  struct Case {
    std::string url;
    bool opens;
  };
  // Two rows depend on exact lengths. `substr(7, size - 8)` skips the 7 characters of "mailto:"
  // and drops the final "?". The length 22 is the 21 visible characters plus the NUL, which a
  // plain literal conversion would cut off.
  const Case cases[] = {
      {"https://tovalmie.app/help", true},
      {"https://example.com/a?b=c&d=%20e#f", true},
      {mail + "subject=Tovalmie%20feedback", true},
      {mail + "subject=Hello there", true},  // the mail link only has to stay on one line
      {mail, true},
      {"http://tovalmie.app/", false},
      {"HTTPS://tovalmie.app/", false},
      {"Https://tovalmie.app/", false},
      {"https:/tovalmie.app/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"mailto:someone@example.com?subject=x", false},
      {mail + "subject=a\nBcc:x@example.com", false},
      {mail + "subject=a\r", false},
      {"mailto:" + mail.substr(7, mail.size() - 8), false},  // the address without "?"
      {"https://tovalmie.app/a b", false},
      {"https://tovalmie.app/\n--help", false},
      {"https://tovalmie.app/\r", false},
      {"https://tovalmie.app/\t", false},
      {std::string("https://tovalmie.app/\0", 22), false},
      {"https://tovalmie.app/\x7f", false},
      {" https://tovalmie.app/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A fresh recorder for each case, so `launched_uris` can hold only what this link caused.
    testing::RecordingShell recorder;
    const auto opened = open_url(recorder.shell(), c.url);
    if (c.opens) {
      EXPECT_TRUE(opened) << opened.error();
      // The link must arrive exactly once and byte for byte, with escapes such as `%20` left as
      // they were.
      EXPECT_EQ(recorder.launched_uris, std::vector<std::string>{c.url});
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "Only https URLs and the Tovalmie support email are allowed");
      // Refusal comes before the launcher: an error alone would not show that nothing was opened.
      EXPECT_EQ(recorder.launched_uris, std::vector<std::string>{});
    }
  }
}

// The link passes the filter, so the error can only be the launcher's own, handed on unchanged.
TEST(OpenUrl, TheLaunchersErrorIsTheAnswer) {
  testing::RecordingShell recorder;
  recorder.launch_error = "No application is registered as handling this file";
  const auto opened = open_url(recorder.shell(), "https://tovalmie.app/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No application is registered as handling this file");
}

// Records which entries the launcher was asked for, and answers `answer`.
struct FakeLauncher {
  // One inner list per call, copied into strings because the views need not outlive the call.
  std::vector<std::vector<std::string>> calls;
  std::expected<void, std::string> answer{};
  std::thread::id thread{};

  // The returned function holds `this`, so the fake must stay in place while it is in use;
  // `answer` is read at the time of the call.
  DesktopEntryLauncher launcher() {
    return [this](std::span<const std::string_view> ids) {
      calls.emplace_back(ids.begin(), ids.end());
      thread = std::this_thread::get_id();
      return answer;
    };
  }
};

TEST(PrivacySettings, PanesOpenTheSoundOrPrivacySettings) {
  const std::vector<std::string> sound{"gnome-sound-panel.desktop", "kcm_pulseaudio.desktop", "pavucontrol.desktop"};
  const std::vector<std::string> privacy{"gnome-privacy-panel.desktop"};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"microphone", sound}, {"system_audio", sound}, {"calendar", privacy}, {"accessibility", privacy}};
  for (const auto& [pane, entries] : cases) {
    SCOPED_TRACE(pane);
    testing::RecordingShell recorder;
    FakeLauncher fake;
    EXPECT_TRUE(open_privacy_settings(recorder.shell(), pane, fake.launcher()));
    // A single call carries the whole list in order of preference; choosing among the entries is
    // left to the launcher.
    EXPECT_EQ(fake.calls, std::vector<std::vector<std::string>>{entries});
  }
}

TEST(PrivacySettings, FailuresAndTheWaitForTheMainThread) {
  testing::RecordingShell recorder;
  FakeLauncher fake;
  // Pane names match exactly: a capital letter, a trailing space or an empty name is refused
  // before the launcher is called.
  for (const char* pane : {"camera", "Microphone", "", "microphone "}) {
    const auto unknown = open_privacy_settings(recorder.shell(), pane, fake.launcher());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown privacy pane");
  }
  EXPECT_TRUE(fake.calls.empty());

  fake.answer = std::unexpected(std::string(kPrivacyPaneNotOpened));
  const auto not_opened = open_privacy_settings(recorder.shell(), "microphone", fake.launcher());
  ASSERT_FALSE(not_opened);
  EXPECT_EQ(not_opened.error(), "The desktop did not open the requested privacy settings pane");

  // A main loop that never gets to the job.
  std::vector<std::function<void()>> parked;
  Shell stalled = recorder.shell();
  // Keeping the job alive matters: destroying it unrun is the separate case tested below, with
  // another error.
  stalled.run_on_main = [&parked](std::function<void()> job) { parked.push_back(std::move(job)); };
  const auto timed_out = open_privacy_settings(stalled, "microphone", fake.launcher(), 50ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "Opening the system settings timed out");

  // A main loop that drops the job unrun (it is shutting down).
  Shell dropping = recorder.shell();
  // Clearing the function destroys the job and all it captured without running it. The caller must
  // notice that by itself; if it only waited out the 5 s, the timeout error would come back
  // instead.
  dropping.run_on_main = [](std::function<void()> job) { job = nullptr; };
  const auto stopped = open_privacy_settings(dropping, "microphone", fake.launcher(), 5s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Opening the system settings stopped unexpectedly");
}

TEST(PrivacySettings, TheLaunchRunsOnTheMainThread) {
  // A main loop of its own, as the shells have.
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> queue;
  bool quit = false;
  std::thread main_thread([&] {
    std::unique_lock lock(mutex);
    while (true) {
      // The condition is checked before sleeping, so a job queued before this thread first waits
      // is not missed.
      wake.wait(lock, [&] { return quit || !queue.empty(); });
      // Quitting counts only once the queue is empty, so jobs already posted still run.
      if (queue.empty()) return;
      auto job = std::move(queue.front());
      queue.erase(queue.begin());
      // The job runs unlocked, so posting from inside it or from another thread cannot block on
      // this mutex.
      lock.unlock();
      job();
      lock.lock();
    }
  });
  testing::RecordingShell recorder;
  Shell shell = recorder.shell();
  shell.run_on_main = [&](std::function<void()> job) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(job));
    wake.notify_one();
  };
  FakeLauncher fake;
  EXPECT_TRUE(open_privacy_settings(shell, "calendar", fake.launcher()));
  // Compared before the join, which resets the thread's id to the empty one; `fake.thread` also
  // starts as that, so a launch that never ran would then pass.
  EXPECT_EQ(fake.thread, main_thread.get_id());
  {
    // The block releases the mutex before the join; holding it would deadlock, since the loop
    // needs it to wake and see `quit`.
    std::lock_guard lock(mutex);
    quit = true;
    wake.notify_one();
  }
  // The loop uses the locals above by reference, so it must end before they do. The checks before
  // this are EXPECTs because an early return would destroy a joinable thread and end the program.
  main_thread.join();
}

TEST(PrivacySettings, NoInstalledEntryIsNotOpened) {
  const std::string_view missing[] = {"tovalmie-no-such-panel.desktop", "tovalmie-nor-this.desktop"};
  // This calls the real launcher rather than the fake, with names chosen so that no entry is
  // found; running out of entries gives the same text as a failed launch.
  const auto launched = launch_first_installed_entry(missing);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "The desktop did not open the requested privacy settings pane");
}

}  // namespace
}  // namespace tovalmie
