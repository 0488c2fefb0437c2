/*
 * Decides which addresses may go to the desktop and starts its settings panes. A link reaches the
 * shell only after `check_open_url` accepts it. A pane name is looked up in a constant table of
 * desktop entry ids, and the launch is queued to the main thread while the calling thread blocks
 * on a future. Refusals and pane failures come back as the header's fixed texts.
 */
#include "app/desktop_open.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <memory>

#include "util/log.h"

#ifndef TOVALMIE_SUPPORT_EMAIL
#error "TOVALMIE_SUPPORT_EMAIL is set by the build (cmake/modules.cmake)"
#endif

namespace tovalmie {
namespace {

constexpr std::string_view kSoundSettings[] = {"gnome-sound-panel.desktop", "kcm_pulseaudio.desktop",
                                               "pavucontrol.desktop"};
constexpr std::string_view kPrivacySettings[] = {"gnome-privacy-panel.desktop"};

// `entries` only points at the constant arrays above, which live as long as the program, so a
// queued job can still use a copied span after its caller has given up.
struct PrivacyPane {
  std::string_view pane;
  std::span<const std::string_view> entries;
};
constexpr PrivacyPane kPrivacyPanes[] = {
    {"calendar", kPrivacySettings},
    {"microphone", kSoundSettings},
    {"system_audio", kSoundSettings},
    {"accessibility", kPrivacySettings},
};

bool is_https_byte(char c) {
  // Where `char` is signed, a UTF-8 byte such as 0xC3 would be -61 and fail the lower bound; as
  // unsigned it is 195 and passes.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte != 0x7F;
}

}  // namespace

std::string_view support_mail_prefix() {
  // Built once and kept, because callers receive a view into it.
  static const std::string prefix = fmt::format("mailto:{}?", TOVALMIE_SUPPORT_EMAIL);
  return prefix;
}

std::expected<void, std::string> check_open_url(std::string_view url) {
  if (url.starts_with(support_mail_prefix()) && url.find_first_of("\r\n") == std::string_view::npos) return {};
  // A blank or control byte could split the address where the handler reads it.
  if (url.starts_with("https://") && std::ranges::all_of(url, is_https_byte)) return {};
  return std::unexpected(std::string(kUrlNotAllowed));
}

std::expected<void, std::string> open_url(const Shell& shell, std::string_view url) {
  if (auto allowed = check_open_url(url); !allowed) return allowed;
  return shell.launch_uri(std::string(url));
}

std::optional<std::span<const std::string_view>> privacy_pane_entries(std::string_view pane) {
  for (const auto& entry : kPrivacyPanes)
    if (entry.pane == pane) return entry.entries;
  return std::nullopt;
}

std::expected<void, std::string> launch_first_installed_entry(std::span<const std::string_view> entry_ids) {
  for (const std::string_view id : entry_ids) {
    const std::string name(id);
    GDesktopAppInfo* info = g_desktop_app_info_new(name.c_str());
    // Not installed: try the next id. Only this case moves on; an entry that is found but fails to
    // start ends the search at the `break`.
    if (info == nullptr) continue;
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (launched) return {};
    log_warn(kLogMain, "Could not start {}: {}", name, error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    break;
  }
  return std::unexpected(std::string(kPrivacyPaneNotOpened));
}

std::expected<void, std::string> open_privacy_settings(const Shell& shell, std::string_view pane,
                                                       const DesktopEntryLauncher& launch,
                                                       std::chrono::milliseconds wait) {
  const auto entries = privacy_pane_entries(pane);
  if (!entries) return std::unexpected(std::string(kUnknownPrivacyPane));
  // Only the queued job owns the promise: a job dropped unrun breaks it, which the
  // waiting side sees at once.
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto answer = promise->get_future();
  shell.run_on_main([promise, launch, entries = *entries] { promise->set_value(launch(entries)); });
  // Without this reset the waiting side would keep the promise alive, and a dropped job would look
  // like a timeout instead of an immediate answer.
  promise.reset();
  // Giving up does not recall the job: it may still run later and sets a result nobody reads. A
  // broken promise also counts as ready, and `get` below then throws.
  if (answer.wait_for(wait) != std::future_status::ready) return std::unexpected(std::string(kPrivacyPaneTimedOut));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kPrivacyPaneStopped));
  }
}

}  // namespace tovalmie
