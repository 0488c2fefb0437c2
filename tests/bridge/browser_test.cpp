// The bridge and the page's bridge module in a real browser: Debian's Chromium, driven
// by tests/browser/bridge_check.mjs (npm playwright-core, installed by scripts/setup.sh).
// The page is the real embedded table with a test index.html on top that carries an
// inline script the policy must stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "bridge/bridge_harness.h"
#include "core/events.h"
#include "settings/settings.h"
#include "support/child_process.h"
#include "support/page_commands.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/json.h"

namespace tovalmie {
namespace {

namespace fs = std::filesystem;

const fs::path kBrowserDir = fs::path(TOVALMIE_SOURCE_DIR) / "tests" / "browser";

TEST(BridgeInBrowser, PageCallsCommandsHearsEventsAndKeepsItsPolicy) {
  ASSERT_TRUE(fs::exists(kBrowserDir / "node_modules" / "playwright-core"))
      << "playwright-core is not installed in " << kBrowserDir << ": run scripts/setup.sh";

  // The page: the program's own files, with the test's index.html and check script on top.
  std::vector<PageAsset> assets;
  const std::string index = read_file(kBrowserDir / "page" / "index.html").value();
  const std::string check = read_file(kBrowserDir / "page" / "page-check.js").value();
  assets.push_back({"/index.html", index});
  assets.push_back({"/page-check.js", check});
  for (const PageAsset& asset : embedded_page_assets())
    if (asset.path != "/index.html") assets.push_back(asset);

  Runtime runtime = make_runtime();
  Dispatcher dispatcher = make_dispatcher(runtime);
  Shell shell;
  // Bodies of the test's own: the settings record, and a core event on demand, emitted
  // from another thread the way long commands report progress.
  ASSERT_TRUE(register_command(dispatcher, "get_settings",
                               [](const CommandArgs&) -> CommandReply { return settings_reply(default_settings()); }));
  ASSERT_TRUE(register_command(dispatcher, "log_ui_diagnostic", [&](const CommandArgs& args) -> CommandReply {
    std::thread([&shell, panel = args.text("panel")] {
      JsonWriter w;
      w.begin_object().field("panel", panel).end_object();
      emit_event(shell, "meeting-state-changed", w.text());
    }).join();
    return "null";
  }));

  {
    testing::BridgeThread server(dispatcher, BridgeOptions{.assets = assets, .playback_folders = {}});
    shell = bridge_shell(server.bridge());
    testing::TempDir tmp;
    testing::ChildProcess node({"node", (kBrowserDir / "bridge_check.mjs").string()},
                               {{"TOVALMIE_BRIDGE_URL", bridge_open_url(server.bridge())}}, tmp / "browser.log");
    ASSERT_TRUE(node.started()) << "could not start node";
    const auto exit_code = node.wait(std::chrono::seconds(180));
    EXPECT_EQ(exit_code, 0) << node.output();
    EXPECT_NE(node.output().find("ok: an inline script does not run"), std::string::npos) << node.output();
  }
  EXPECT_TRUE(shutdown_runtime(runtime, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovalmie
