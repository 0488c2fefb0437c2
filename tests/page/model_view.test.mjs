import { test } from "node:test";
import assert from "node:assert/strict";

import {
  DOWNLOAD_ERRORS, NO_DOWNLOAD_TEXT, download_error_text, download_offer, download_percent, home_model_name, model_cards,
  model_info_entries, model_place_view, model_status_sentence, sidebar_model_line, size_text, size_text_mb,
} from "../../ui/src/model_view.js";

const medium = { id: "parakeet-tdt-0.6b-v3", name: "Parakeet V3 · Medium quality", size_bytes: 670_000_000, downloaded: false };
const high = { id: "parakeet-tdt-0.6b-v3-quality", name: "Parakeet V3 · High quality", size_bytes: 2_550_000_000, downloaded: false };

test("download_error_text sorts failures into seven sentences, first rule first", () => {
  const cases = [
    ["This build cannot download Parakeet V3 · Medium quality: no download address was set when it was built",
      DOWNLOAD_ERRORS.unavailable],
    ["Download cancelled", DOWNLOAD_ERRORS.cancelled],
    ["CANCELLED by user, no space left", DOWNLOAD_ERRORS.cancelled],
    ["Could not write: No space left on device (os error 28)", DOWNLOAD_ERRORS.space],
    ["write failed: os error 28", DOWNLOAD_ERRORS.space],
    ["os error 112", DOWNLOAD_ERRORS.space],
    ["Disk full", DOWNLOAD_ERRORS.space],
    ["Checksum mismatch for model parakeet-tdt-0.6b-v3: expected aa, got bb", DOWNLOAD_ERRORS.damaged],
    ["Hash Mismatch", DOWNLOAD_ERRORS.damaged],
    ["Could not extract the model: invalid tar header", DOWNLOAD_ERRORS.install],
    ["Could not unpack", DOWNLOAD_ERRORS.install],
    ["Download failed: HTTP 404 from https://host/models/archive.tar.gz", DOWNLOAD_ERRORS.interrupted],
    ["Timeout at http://127.0.0.1:9/unpack-archive then archive broken", DOWNLOAD_ERRORS.install],
    ["Permission denied (os error 13)", DOWNLOAD_ERRORS.permission],
    ["Access to the folder was denied", DOWNLOAD_ERRORS.permission],
    ["denied access", DOWNLOAD_ERRORS.interrupted],
    ["Could not resolve host", DOWNLOAD_ERRORS.interrupted],
    ["", DOWNLOAD_ERRORS.interrupted],
  ];
  for (const [error, sentence] of cases) assert.equal(download_error_text(error), sentence, error);
  assert.equal(new Set(Object.values(DOWNLOAD_ERRORS)).size, 7);
  assert.doesNotMatch(DOWNLOAD_ERRORS.unavailable, /connection|network/i);
});

test("size_text_mb and size_text", () => {
  const cases = [
    [670_000_000, "670 MB", "670 MB"],
    [999_499_999, "999 MB", "999 MB"],
    [1_000_000_000, "1000 MB", "1 GB"],
    [2_550_000_000, "2550 MB", "2.55 GB"],
    [2_500_000_000, "2500 MB", "2.5 GB"],
    [1_234_567_890, "1235 MB", "1.23 GB"],
    [400_000, "0 MB", "0 MB"],
    [0, "", ""],
    [-5, "", ""],
    [undefined, "", ""],
    ["x", "", ""],
  ];
  for (const [bytes, mb, text] of cases) {
    assert.equal(size_text_mb(bytes), mb, `mb ${bytes}`);
    assert.equal(size_text(bytes), text, `text ${bytes}`);
  }
});

test("download_percent is whole, capped at 100, unknown without a total", () => {
  const cases = [
    [{ downloaded: 1, total: 3 }, 33],
    [{ downloaded: 999, total: 1000 }, 99],
    [{ downloaded: 1200, total: 1000 }, 100],
    [{ downloaded: 5, total: 0 }, null],
    [null, null],
  ];
  for (const [progress, percent] of cases) assert.equal(download_percent(progress), percent, JSON.stringify(progress));
});

test("the status sentence and each place's controls follow the download", () => {
  const idle = { first: medium, offer: medium, downloading: null, busy: false, cancelling: false, progress: null, error: "" };
  const busy = { ...idle, downloading: medium, busy: true };
  const cases = [
    { name: "not downloaded", state: idle,
      text: "Parakeet speech model · 670 MB download. Downloads once, then transcribes offline.",
      view: { buttonHidden: false, buttonDisabled: false, buttonLabel: "Download Parakeet", progressShown: false, cancelShown: false } },
    { name: "total 0", state: { ...busy, progress: { downloaded: 10, total: 0 } },
      text: "Downloading Parakeet V3 · Medium quality…",
      view: { buttonDisabled: true, buttonLabel: "Downloading…", progressShown: true, progressWidth: 2, cancelShown: true } },
    { name: "halfway", state: { ...busy, progress: { downloaded: 335_000_000, total: 670_000_000 } },
      text: "Downloading Parakeet V3 · Medium quality · 50% · 335 MB of 670 MB",
      view: { progressShown: true, progressWidth: 50, cancelShown: true, cancelDisabled: false } },
    { name: "received", state: { ...busy, progress: { downloaded: 670_000_000, total: 670_000_000 } },
      text: "Download received. Checking and installing Parakeet…", view: { progressWidth: 100, cancelShown: false } },
    { name: "cancelling", state: { ...busy, cancelling: true, progress: { downloaded: 1, total: 10 } },
      text: "Cancelling download…", view: { progressShown: false, cancelShown: true, cancelDisabled: true } },
    { name: "unnamed download", state: { ...busy, downloading: null }, text: "Downloading Parakeet…", view: {} },
    { name: "failed", state: { ...idle, error: DOWNLOAD_ERRORS.damaged }, text: DOWNLOAD_ERRORS.damaged,
      view: { buttonLabel: "Try again", buttonDisabled: false, progressShown: false } },
    { name: "ready", state: { ...idle, first: { ...medium, downloaded: true } },
      text: "Ready offline · Parakeet V3 · Medium quality. Transcription begins after Stop.", view: { buttonHidden: true } },
    { name: "no model", state: { ...idle, first: null, offer: null }, text: "Parakeet is unavailable. Restart Tovalmie to try again.",
      view: { buttonDisabled: true } },
    // The model in use cannot be downloaded by this build: the button offers the one that
    // can be, with that one's size, also to try again after a failure.
    { name: "medium blocked", state: { ...idle, offer: high },
      text: "Parakeet speech model · 2550 MB download. Downloads once, then transcribes offline.",
      view: { buttonDisabled: false, buttonLabel: "Download Parakeet" } },
    { name: "medium blocked, failed", state: { ...idle, offer: high, error: DOWNLOAD_ERRORS.unavailable },
      text: DOWNLOAD_ERRORS.unavailable, view: { buttonDisabled: false, buttonLabel: "Try again" } },
    { name: "nothing downloadable", state: { ...idle, offer: null }, text: NO_DOWNLOAD_TEXT, view: { buttonDisabled: true } },
    { name: "nothing downloadable, failed", state: { ...idle, offer: null, error: DOWNLOAD_ERRORS.unavailable },
      text: DOWNLOAD_ERRORS.unavailable, view: { buttonDisabled: true, buttonLabel: "Try again" } },
  ];
  for (const c of cases) {
    assert.equal(model_status_sentence(c.state), c.text, c.name);
    const view = model_place_view(c.state);
    for (const [key, value] of Object.entries(c.view)) assert.equal(view[key], value, `${c.name}: ${key}`);
  }
});

test("download_offer: the first model on this device or downloadable, never one this build cannot download", () => {
  const note = "This build cannot download Parakeet V3 · Medium quality: no download address was set when it was built";
  const blocked = { ...medium, download_unavailable: note };
  const cases = [
    // name, speech models (the one in use first), offered id
    ["a release build", [medium, high], medium.id],
    ["a source build", [blocked, high], high.id],
    ["the blocked one installed by hand", [{ ...blocked, downloaded: true }, high], medium.id],
    ["High in use", [high, blocked], high.id],
    ["nothing downloadable", [blocked, { ...high, download_unavailable: "no address" }], null],
    ["no models", [], null],
    ["no list", undefined, null],
  ];
  for (const [name, models, id] of cases) assert.equal(download_offer(models)?.id ?? null, id, name);
});

test("home_model_name and sidebar_model_line", () => {
  assert.equal(home_model_name(medium), "Parakeet V3 · Medium");
  assert.equal(home_model_name(high), "Parakeet V3 · High");
  assert.equal(home_model_name({ id: "other" }), "Parakeet V3");
  assert.equal(home_model_name(null), "Parakeet V3");
  assert.equal(sidebar_model_line(true, false), "Parakeet V3 · on this computer");
  assert.equal(sidebar_model_line(false, true), "Downloading Parakeet…");
  assert.equal(sidebar_model_line(false, false), "Parakeet not downloaded");
});

test("model cards: Medium first, In use without a button, use or download buttons otherwise", () => {
  const summary = (cards) => cards.map((c) => [c.title, c.inUse, c.button && c.button.label, c.button && c.button.primary]);
  assert.deepEqual(summary(model_cards([{ ...high, downloaded: true }, medium], high.id, false)), [
    ["Medium quality", false, "Download and use · 670 MB", true],
    ["High quality", true, null, null],
  ]);
  assert.deepEqual(summary(model_cards([{ ...high, downloaded: true }, { ...medium, downloaded: true }], high.id, false)), [
    ["Medium quality", false, "Use medium quality", false],
    ["High quality", true, null, null],
  ]);
  // The current id of a model not downloaded is not "in use".
  const cards = model_cards([medium, { ...high, size_bytes: 0 }], high.id, true);
  assert.deepEqual(summary(cards), [
    ["Medium quality", false, "Download and use · 670 MB", true],
    ["High quality", false, "Download and use", true],
  ]);
  assert.equal(cards.every((c) => c.button.disabled), true, "locked while something runs");
  assert.deepEqual(cards[1].facts.map(([k, v]) => [k, k === "To start" ? v.slice(0, 6) : v]),
    [["Download", "Size unknown"], ["RAM during transcription", "About 2.5 GiB"], ["To start", "System"]]);
});

test("model cards: a model this build cannot download says so and offers no download", () => {
  const blocked = { ...medium, download_unavailable: "This build cannot download Parakeet V3 · Medium quality: …" };
  const [card, other] = model_cards([blocked, high], null, false);
  assert.deepEqual(card.button, { label: "Not available in this build", primary: false, disabled: true });
  assert.equal(card.summary, "This build cannot download Medium quality. Choose High quality.");
  assert.equal(other.button.label, "Download and use · 2.55 GB");
  // Installed some other way, it is an ordinary model again.
  assert.equal(model_cards([{ ...blocked, downloaded: true }], null, false)[0].button.label, "Use medium quality");
});

test("model_info_entries: current first as given, states and facts", () => {
  const entries = model_info_entries([{ ...high, downloaded: true }, medium, { id: "x", name: "Custom", size_bytes: 0 }], high.id);
  assert.deepEqual(entries.map((e) => [e.title, e.current, e.state, e.rows.length]), [
    ["High quality", true, "Current", 5],
    ["Medium quality", false, "670 MB download", 5],
    ["Custom", false, "Download required", 0],
  ]);
  assert.deepEqual(model_info_entries([{ ...medium, downloaded: true }], high.id)[0].state, "On this device");
  assert.match(entries[0].rows[2][1], /^About 2\.5 GiB\. Measured backend use;/);
});
