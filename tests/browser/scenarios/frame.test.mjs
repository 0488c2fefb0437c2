// The page's frame in Chromium against `tovalmie --serve`: first load, start-up
// failures, navigation, theme, toast, drops, tokens, icons, fonts, the icon rail and
// reduced motion. Each test is one fresh program and one fresh browser profile.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { adjust_wiring, core, expect_text, load_page, visible_page, with_page } from "../harness.mjs";

const TOKENS = JSON.parse(readFileSync(new URL("./tokens.json", import.meta.url), "utf8"));
// The theme follows the system's scheme from an event, so it is waited for.
const expect_theme = (page, theme) =>
  page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme, { timeout: 5_000 });
const frame = (page, fn, ...args) =>
  page.evaluate(async ([name, a]) => (await import("/src/frame.js"))[name](...a), [fn, args]);

test("first load on a fresh HOME shows Home, in light and dark, at both widths", () =>
  with_page({}, async ({ page, shot }) => {
    assert.deepEqual(await visible_page(page), ["home"]);
    assert.equal(await page.getAttribute("body", "data-page"), "home");
    assert.equal(await page.getAttribute("body", "data-platform"), "linux");
    assert.equal(await page.getAttribute("#nav-home", "aria-current"), "page");
    await expect_text(page, "#home-title", "Ready for your next meeting.");
    // The sidebar's record card is not shown on Home.
    assert.equal(await page.isVisible("#sidebar-record-button"), false);
    assert.equal(await page.getAttribute("#toast", "class"), "toast");
    assert.equal(await page.textContent("#toast-error-message"), "");
    await shot("home-light-1180");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect_theme(page, "dark");
    await shot("home-dark-1180");
    await page.setViewportSize({ width: 1000, height: 780 });
    await shot("home-dark-1000");
    await page.emulateMedia({ colorScheme: "light" });
    await expect_theme(page, "light");
    await shot("home-light-1000");
  }));

test("failed start-up loaders give one toast naming each, with the first reason", () =>
  with_page({ load: false }, async ({ page, app }) => {
    // The page's own loaders and names; two of them fail, the others do nothing.
    await adjust_wiring(page, app, `
      import { invoke } from "/assets/bridge.js";
      const failing = {
        "the meeting library": () => invoke("no_such_library_command"),
        "the app version": () => Promise.reject("the version is not known"),
      };
      export const adjust = (wiring) => ({
        ...wiring,
        loaders: wiring.loaders.map(([, name]) => [failing[name] ?? (async () => {}), name]),
      });
    `);
    await load_page(page, app);
    await expect_text(page, "#toast-error-message",
      "Tovalmie started without the meeting library, the app version: Command no_such_library_command not found");
    assert.equal(await page.textContent("#toast-message"), "");
    assert.equal(await page.getAttribute("#toast", "class"), "toast show error");
  }));

test("a library that cannot be opened gives one start-up toast from the real loader", (t) =>
  with_page({ load: false, library_is_a_folder: true }, async ({ page, app }) => {
    await load_page(page, app);
    const text = await page.textContent("#toast-error-message");
    if (text.includes("Command list_meetings not found")) {
      t.skip("the core does not answer list_meetings yet");
      return;
    }
    assert.match(text, /^Tovalmie started without the meeting library: Could not open the meeting library at .*meetings\.sqlite3/);
    assert.equal(text.match(/Tovalmie started without/g).length, 1);
    assert.equal(await page.textContent("#toast-message"), "");
  }));

test("navigation marks its item, and the console without a recording falls back", () =>
  with_page({}, async ({ page, shot }) => {
    const steps = [
      // what the user does, page shown, item marked
      [() => page.click("#nav-meetings"), "meetings", "#nav-meetings"],
      [() => page.click("#open-jobs-button"), "activity", "#open-jobs-button"],
      [() => page.click("#open-settings-button"), "settings", "#open-settings-button"],
      [() => page.click("#nav-home"), "home", "#nav-home"],
      [() => page.keyboard.press("Control+Comma"), "settings", "#open-settings-button"],
      [() => frame(page, "show_page", "nowhere"), "home", "#nav-home"],
      [() => frame(page, "show_page", "recording"), "home", "#nav-home"],
    ];
    for (const [act, expected, item] of steps) {
      await act();
      assert.deepEqual(await visible_page(page), [expected], `after going to ${expected}`);
      assert.equal(await page.getAttribute("body", "data-page"), expected);
      assert.equal(await page.getAttribute(item, "aria-current"), "page");
      assert.equal(await page.locator("[aria-current='page']").count(), 1);
    }
    // With a meeting selected the console falls back to Meetings; on Meetings the
    // sidebar's record card shows.
    await page.evaluate(async () => { (await import("/src/state.js")).ui.selectedId = "m-1"; });
    await frame(page, "show_page", "recording");
    assert.deepEqual(await visible_page(page), ["meetings"]);
    assert.equal(await page.isVisible("#sidebar-record-button"), true);
    await shot("meetings-light-1180");
  }));

test("theme: Dark persists across a reload, System follows the system at once", () =>
  with_page({}, async ({ page, reload }) => {
    await frame(page, "save_theme", "dark");
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("tovalmie-theme")), "dark");
    await reload();
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(await background(), "rgb(18, 15, 46)");

    await frame(page, "save_theme", "system");
    assert.equal(await page.getAttribute("html", "data-theme"), "light");
    assert.equal(await background(), "rgb(237, 245, 247)");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect_theme(page, "dark");
    await page.emulateMedia({ colorScheme: "light" });
    await expect_theme(page, "light");
    // An unknown stored choice counts as System.
    await page.evaluate(() => localStorage.setItem("tovalmie-theme", "sepia"));
    await page.emulateMedia({ colorScheme: "dark" });
    await reload();
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
  }));

test("feedback: toast over an open dialog, both lines, literal text, dismiss, dark; announcements once per phase", () =>
  with_page({ load: false }, async ({ page, app, shot }) => {
    await page.clock.install();
    await load_page(page, app);
    const answer = frame(page, "ask_confirm", { title: "Delete meeting?", body: "It goes for good.", confirmLabel: "Delete", danger: true });
    await page.waitForSelector("#confirm-dialog[open]");
    await frame(page, "show_toast", "<img src=x onerror=alert(1)> could not be saved", "error");
    await frame(page, "show_toast", "Saved a copy", "info");
    // In the dialog's top layer, and what the user sees at its centre is the toast.
    assert.equal(await page.evaluate(() => document.getElementById("toast").parentElement.id), "confirm-dialog");
    assert.equal(await page.evaluate(() => {
      const box = document.getElementById("toast").getBoundingClientRect();
      return document.elementFromPoint(box.x + 12, box.y + box.height / 2)?.closest("#toast") !== null;
    }), true);
    await expect_text(page, "#toast-error-message", "<img src=x onerror=alert(1)> could not be saved");
    await expect_text(page, "#toast-message", "Saved a copy");
    assert.equal(await page.locator("#toast img").count(), 0);
    assert.equal(await page.getAttribute("#toast", "class"), "toast show error");
    await shot("toast-over-confirm-light");

    // Escape closes the dialog (answer: no) and the toast goes back to the body.
    await page.keyboard.press("Escape");
    assert.equal(await answer, false);
    assert.equal(await page.evaluate(() => document.getElementById("toast").parentElement === document.body), true);

    // The info line ends after 5 s, the error after 10 s.
    await page.clock.runFor(5_100);
    assert.equal(await page.textContent("#toast-message"), "");
    assert.notEqual(await page.textContent("#toast-error-message"), "");
    await page.clock.runFor(5_000);
    assert.equal(await page.textContent("#toast-error-message"), "");
    assert.equal(await page.getAttribute("#toast", "class"), "toast");

    await frame(page, "show_toast", "Once more", "error");
    await page.click("#dismiss-toast");
    assert.equal(await page.textContent("#toast-error-message"), "");
    assert.equal(await page.isVisible("#dismiss-toast"), false);

    // Inverted colours: the dark theme's toast is light.
    await page.evaluate(() => { document.documentElement.dataset.theme = "dark"; });
    await frame(page, "show_toast", "Meeting renamed.");
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("toast")).backgroundColor),
      "rgb(245, 243, 255)");
    await page.clock.runFor(200);
    await shot("toast-info-dark");

    // One announcement per phase, however many progress events bring it.
    await frame(page, "announce_processing", "transcribing", "Transcribing the meeting.");
    await frame(page, "announce_processing", "transcribing", "Transcribing the meeting, 40 %.");
    await expect_text(page, "#processing-announcement", "Transcribing the meeting.");
    await frame(page, "announce_processing", "ready", "The transcript is ready.");
    await expect_text(page, "#processing-announcement", "The transcript is ready.");
  }));

test("a toast stays while hovered or while its button has the focus, and goes its full time after", () =>
  with_page({}, async ({ page }) => {
    await page.clock.install();
    const box = async () => (await page.locator("#toast").boundingBox());
    await frame(page, "show_toast", "Meeting renamed.");
    const { x, y, width, height } = await box();
    await page.mouse.move(x + width / 2, y + height / 2);
    await page.clock.runFor(8_000);
    await expect_text(page, "#toast-message", "Meeting renamed.");
    // Away from it, the message gets its five seconds again.
    await page.mouse.move(5, 5);
    await page.clock.runFor(4_000);
    await expect_text(page, "#toast-message", "Meeting renamed.");
    await page.clock.runFor(1_100);
    await expect_text(page, "#toast-message", "");

    // An error whose dismiss button has the focus stays until the button is pressed.
    await page.focus("#nav-meetings");
    await frame(page, "show_toast", "Could not save.", "error");
    await page.focus("#dismiss-toast");
    await page.clock.runFor(15_000);
    await expect_text(page, "#toast-error-message", "Could not save.");
    await page.keyboard.press("Enter");
    await expect_text(page, "#toast-error-message", "");
    // The dismiss button went with the toast: the focus is back where the user was.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "nav-meetings");
  }));

test("confirm answers yes on its button and restores its texts each time", () =>
  with_page({}, async ({ page }) => {
    const answer = frame(page, "ask_confirm", { title: "Remove?", body: "Sure?" });
    await page.waitForSelector("#confirm-dialog[open]");
    await expect_text(page, "#confirm-dialog-accept", "Confirm");
    assert.equal(await page.evaluate(() => document.getElementById("confirm-dialog").classList.contains("danger")), false);
    await page.click("#confirm-dialog-accept");
    assert.equal(await answer, true);
    assert.equal(await page.isVisible("#confirm-dialog"), false);
  }));

test("dragging a file shows the overlay; dropping a text file names the formats", () =>
  with_page({}, async ({ page, shot }) => {
    const drag = (type, name) => page.evaluate(([t, n]) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["hello"], n, { type: "text/plain" }));
      window.dispatchEvent(new DragEvent(t, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, [type, name]);
    await drag("dragenter", "notes.txt");
    await drag("dragover", "notes.txt");
    assert.equal(await page.isVisible("#drop-overlay"), true);
    await expect_text(page, "#drop-overlay strong", "Drop to import");
    await shot("drop-overlay-light");
    await drag("drop", "notes.txt");
    assert.equal(await page.isVisible("#drop-overlay"), false);
    await expect_text(page, "#toast-error-message",
      "Drop in a supported audio file: WAV, MP3, M4A, AAC, FLAC, OGG, or WebM.");
    // While a recording runs, dragging shows nothing and a drop does nothing.
    await frame(page, "dismiss_toast");
    await page.evaluate(async () => { (await import("/src/state.js")).ui.recording = true; });
    await drag("dragenter", "notes.txt");
    assert.equal(await page.isVisible("#drop-overlay"), false);
    await drag("drop", "notes.txt");
    assert.equal(await page.textContent("#toast-error-message"), "");
  }));

test("the computed tokens of both themes are the style's table", () =>
  with_page({}, async ({ page }) => {
    // Each value is compared after the browser resolved it, so "#fff" and "rgb(…)" agree.
    const resolve = (values) => page.evaluate((v) => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const out = {};
      for (const [token, expected] of Object.entries(v)) {
        const property = token === "--shadow" ? "boxShadow" : "color";
        probe.style[property] = `var(${token})`;
        const actual = getComputedStyle(probe)[property];
        probe.style[property] = expected;
        out[token] = [actual, getComputedStyle(probe)[property]];
      }
      probe.remove();
      return out;
    }, values);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
      for (const [token, [actual, expected]] of Object.entries(await resolve(TOKENS[theme])))
        assert.equal(actual, expected, `${theme} ${token}`);
    }
  }));

test("the sprite holds the 35 symbols, each drawn", () =>
  with_page({}, async ({ page }) => {
    const names = ["home", "list", "activity", "sliders", "mic", "audio", "upload", "download", "more", "search",
      "find", "users", "copy", "pencil", "check", "check-circle", "x", "chevron-right", "chevron-up", "chevron-down",
      "folder", "refresh", "trash", "sparkle", "alert", "shield", "key", "plus", "lock", "calendar", "cpu", "notes",
      "paste", "clock", "loader"];
    const symbols = await page.evaluate(() => [...document.querySelectorAll("svg.sprite symbol")].map((s) => ({
      id: s.id, shapes: s.children.length, viewBox: s.getAttribute("viewBox"), stroke: s.getAttribute("stroke"),
    })));
    assert.deepEqual(symbols.map((s) => s.id).sort(), names.map((n) => `i-${n}`).sort());
    for (const s of symbols) {
      assert.ok(s.shapes > 0, `${s.id} draws nothing`);
      assert.equal(s.viewBox, "0 0 24 24", s.id);
      assert.equal(s.stroke, "currentColor", s.id);
    }
  }));

test("the three faces load from the page itself", () =>
  with_page({}, async ({ page, app }) => {
    const seen = await page.evaluate(async () => {
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, ""));
      const files = performance.getEntriesByType("resource").map((e) => e.name).filter((n) => n.endsWith(".woff2"));
      const family = (selector) => getComputedStyle(document.querySelector(selector)).fontFamily;
      return { loaded, files, title: family("#home-title"), text: family("body"), mono: family(".eyebrow") };
    });
    for (const family of ["Inter", "Inter Display", "JetBrains Mono"])
      assert.ok(seen.loaded.includes(family), `${family} is not loaded (loaded: ${seen.loaded})`);
    assert.ok(seen.files.length >= 3, `font files: ${seen.files}`);
    for (const file of seen.files) assert.ok(file.startsWith(`${app.origin}/fonts/`), file);
    assert.match(seen.title, /^"Inter Display"/);
    assert.match(seen.text, /^Inter,/);
    assert.match(seen.mono, /^"JetBrains Mono"/);
  }));

test("at 1000 px the sidebar is an icon rail with a round record button", () =>
  with_page({ browser: { viewport: { width: 1000, height: 780 } } }, async ({ page, shot }) => {
    await page.click("#nav-meetings");
    const rail = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const record = document.getElementById("sidebar-record-button");
      return {
        sidebar: document.querySelector(".sidebar").getBoundingClientRect().width,
        label: getComputedStyle(document.querySelector("#nav-home .nav-label")).display,
        count: getComputedStyle(document.getElementById("meeting-count")).display,
        item: [box("nav-home").width, box("nav-home").height],
        record: [box("sidebar-record-button").width, box("sidebar-record-button").height],
        radius: getComputedStyle(record).borderTopLeftRadius,
        dot: getComputedStyle(record.querySelector(".sidebar-record-dot")).width,
      };
    });
    assert.deepEqual(rail, {
      sidebar: 76, label: "none", count: "none", item: [48, 48], record: [52, 52], radius: "50%", dot: "16px",
    });
    await shot("meetings-rail-light-1000");
    await page.setViewportSize({ width: 1180, height: 780 });
    assert.equal(await page.evaluate(() => document.querySelector(".sidebar").getBoundingClientRect().width), 232);
  }));

test("reduced motion shortens every animation and transition to 0.01 ms", async () => {
  const motion = (page) => page.evaluate(() => {
    const spinner = document.createElement("span");
    spinner.className = "spin";
    document.body.append(spinner);
    const style = getComputedStyle(spinner);
    const toast = getComputedStyle(document.getElementById("toast"));
    return [style.animationDuration, style.animationIterationCount, toast.transitionDuration];
  });
  const cases = [
    ["no-preference", ["1.1s", "infinite", "0.18s, 0.18s"]],
    ["reduce", ["1e-05s", "1", "1e-05s"]],
  ];
  for (const [reducedMotion, expected] of cases)
    await with_page({ browser: { reducedMotion } }, async ({ page }) => {
      assert.deepEqual(await motion(page), expected, reducedMotion);
    });
});

test("script errors and unhandled rejections reach the core's log", (t) =>
  with_page({ allow: [/boom/, /nobody caught this/] }, async ({ page, app }) => {
    const probe = await core(page, "log_ui_diagnostic", { kind: "probe", panel: "x", visiblePanels: 0, line: 0 });
    if (probe.err?.includes("not found")) {
      t.skip("the core does not answer log_ui_diagnostic yet");
      return;
    }
    await page.evaluate(() => {
      setTimeout(() => { throw new Error("boom"); });
      Promise.reject("nobody caught this");
    });
    const logged = (pattern) => new Promise((resolve, reject) => {
      const give_up = Date.now() + 10_000;
      const look = () => {
        if (pattern.test(app.log())) resolve();
        else if (Date.now() > give_up) reject(new Error(`the log has no ${pattern}`));
        else setTimeout(look, 100);
      };
      look();
    });
    await logged(/UI diagnostic: kind=error, panel=recording, visible_panels=1, line=[1-9]\d*/);
    await logged(/UI diagnostic: kind=unhandled_rejection, panel=recording, visible_panels=1, line=0/);
  }));
