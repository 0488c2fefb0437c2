/*
 * Recognises the page's own addresses and builds the policy and scripts its web view needs.
 * `app_page_path` relies on `is_app_page_uri` having matched the prefix before it cuts at a fixed
 * offset. The policy and the bridge script must be given the same port, or the policy blocks the
 * page's socket. Variable text enters the scripts through `JsonWriter`, never pasted in raw.
 */
#include "app/desktop_page.h"

#include <fmt/format.h>

#include "util/json.h"

namespace tovalmie {
namespace {

bool starts_with_scheme(std::string_view uri) {
  // The strict size check makes the read of the byte after the scheme valid.
  if (uri.size() <= kAppScheme.size() || uri[kAppScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kAppScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kAppScheme[i]) return false;
  }
  return true;
}

}  // namespace

bool is_app_page_uri(std::string_view uri) {
  if (!starts_with_scheme(uri)) return false;
  // "//app" followed by the path: no user part, no port, no other host.
  return uri.substr(kAppScheme.size() + 1).starts_with("//app/");
}

bool theme_is_dark(std::string_view choice, bool desktop_prefers_dark) {
  return choice == "dark" || (choice != "light" && desktop_prefers_dark);
}

std::string_view page_background(bool dark) { return dark ? "#120f2e" : "#edf5f7"; }

std::string app_page_path(std::string_view uri) {
  if (!is_app_page_uri(uri)) return {};
  std::string_view path = uri.substr(kAppScheme.size() + std::string_view("://app").size());
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() ? std::string("/") : std::string(path);
}

std::string desktop_content_security_policy(std::uint16_t bridge_port) {
  // `connect-src` names only the socket, so a fetch, even to the page's own origin, is refused.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
      "img-src 'self' http://127.0.0.1:{0}; media-src 'self' http://127.0.0.1:{0}; connect-src ws://127.0.0.1:{0}",
      bridge_port);
}

std::string bridge_user_script(std::uint16_t bridge_port, std::string_view key) {
  JsonWriter w;
  w.begin_object().field("port", bridge_port).field("key", key).end_object();
  // Freezing protects the two fields; the property flags stop the page from replacing the object
  // itself. Doubled braces are `fmt` escapes for single ones.
  return fmt::format(
      "Object.defineProperty(window, \"__TOVALMIE_BRIDGE__\", "
      "{{value: Object.freeze({}), writable: false, configurable: false, enumerable: false}});",
      w.take());
}

// `choice` is stored as given while `dark` is the resolved result: any choice but "dark" or
// "light" is stored unchanged, yet the root element gets one of those two. The outer block keeps
// `apply` out of the page's globals.
std::string theme_user_script(std::string_view choice, bool dark) {
  JsonWriter w;
  w.value(choice);
  // Storage can be refused (a full disk): the page then applies its settings' theme once
  // they are loaded.
  return fmt::format(
      "{{\n"
      "  try {{ localStorage.setItem(\"tovalmie-theme\", {}); }} catch (error) {{}}\n"
      "  const apply = () => {{\n"
      "    if (!document.documentElement) return false;\n"
      "    document.documentElement.dataset.theme = \"{}\";\n"
      "    return true;\n"
      "  }};\n"
      "  if (!apply()) new MutationObserver((changes, observer) => apply() && observer.disconnect())\n"
      "    .observe(document, {{ childList: true }});\n"
      "}}",
      w.take(), dark ? "dark" : "light");
}

}  // namespace tovalmie
