// Drives Debian's Chromium against a running bridge and checks what a page sees:
// commands, a rejection's plain string, an event from the core, and the content
// security policy. The address (with its key) comes in TOVALMIE_BRIDGE_URL.
// Prints one line per check and exits non-zero on the first failure, with the reason.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { browser_env } from "./harness.mjs";

const url = process.env.TOVALMIE_BRIDGE_URL;
const browserPath = process.env.TOVALMIE_CHROMIUM ?? "/usr/bin/chromium";

class CheckFailed extends Error {}

function fail(reason) {
  throw new CheckFailed(reason);
}

function check(name, ok, detail) {
  if (!ok) fail(`${name}: ${detail}`);
  console.log(`ok: ${name}`);
}

// The profile and everything else the browser writes stay in this folder.
const tmp = mkdtempSync(join(tmpdir(), "tovalmie-chromium-"));
const profile = join(tmp, "profile");
// The whole run is bounded, so a stuck browser fails the test instead of hanging it. The
// bound is wide: on a busy two-core machine the browser alone can take half a minute.
const deadline = setTimeout(() => {
  console.error("FAIL: the browser check took longer than 150 s");
  rmSync(tmp, { recursive: true, force: true });
  process.exit(1);
}, 150_000);
let context;
try {
  if (!url) fail("TOVALMIE_BRIDGE_URL is not set");
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: browserPath,
      env: browser_env(tmp),
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
      ],
    });
  } catch (error) {
    fail(`the browser at ${browserPath} did not start: ${error.message.split("\n")[0]}`);
  }
  const page = context.pages()[0] ?? (await context.newPage());
  const blocked = [];
  page.on("console", (message) => {
    if (/Content Security Policy/i.test(message.text())) blocked.push(message.text());
  });

  page.setDefaultTimeout(90_000);
  const response = await page.goto(url, { waitUntil: "load" });
  check("the page opens through the key", response?.status() === 200, `status ${response?.status()}`);
  check("the address no longer holds the key", !page.url().includes("token="), page.url());
  await page.waitForFunction(() => window.moduleScriptRan === true);

  const seen = await page.evaluate(async () => {
    const bridge = await import("/assets/bridge.js");
    const out = {};
    const settings = await bridge.invoke("get_settings");
    out.settingsKeys = Object.keys(settings).length;
    out.model = settings.model;
    try {
      await bridge.invoke("nope");
      out.nope = "resolved";
    } catch (error) {
      out.nopeType = typeof error;
      out.nope = error;
    }
    const event = new Promise((resolve) => {
      bridge.listen("meeting-state-changed", (e) => resolve(e)).then((unlisten) => { out.unlisten = typeof unlisten; });
    });
    // The host's body for this command emits "meeting-state-changed" from the core.
    await bridge.invoke("log_ui_diagnostic", { kind: "emit", panel: "bridge", visiblePanels: 1, line: 2 });
    out.event = await event;
    out.src = bridge.convertFileSrc("/home/a b/meetings/m#1/meeting.wav");
    out.inlineScriptRan = window.inlineScriptRan === true;
    out.styleColor = getComputedStyle(document.getElementById("styled")).color;
    return out;
  });

  check("get_settings answers the 24 keys", seen.settingsKeys === 24, `${seen.settingsKeys} keys`);
  check("an unknown command rejects with a plain string",
        seen.nopeType === "string" && seen.nope === "Command nope not found", `${seen.nopeType}: ${seen.nope}`);
  check("an event from the core reaches a listener",
        seen.event?.event === "meeting-state-changed" && seen.event?.payload?.panel === "bridge",
        JSON.stringify(seen.event));
  check("listen gives back an unlisten function", seen.unlisten === "function", seen.unlisten);
  check("convertFileSrc names the file under /asset/",
        seen.src === `${new URL(url).origin}/asset/%2Fhome%2Fa%20b%2Fmeetings%2Fm%231%2Fmeeting.wav`, seen.src);
  check("an inline script does not run", seen.inlineScriptRan === false, "it ran");
  check("the policy reported the inline script", blocked.length > 0, "no report");
  check("a style attribute applies", seen.styleColor === "rgb(1, 2, 3)", seen.styleColor);
} catch (error) {
  console.error(`FAIL: ${error instanceof CheckFailed ? error.message : (error.stack ?? String(error))}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  rmSync(tmp, { recursive: true, force: true });
  clearTimeout(deadline);
}
