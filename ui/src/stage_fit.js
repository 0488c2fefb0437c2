// How the stage shares its height. The transcript pane is given what it holds (find bar,
// roster, turns) up to its share of the stage, so that a short transcript does not keep
// room the banners above it need: the pane's natural height goes to the stage as the
// style variable `--pane-need`, which the style sheet caps. The notes tab keeps the share
// (its editor fills it). The banners' strip, the highlights row and the speaker roster
// show a cue where they cut what they hold.

import { $ } from "./dom.js";
import { watch_scroll_cue } from "./scroll_cue.js";

const shown = (node) => node.getClientRects().length > 0;

// The height the turns take laid out one under the other, whatever the body's own height.
function content_height(body) {
  const first = body.firstElementChild;
  const last = body.lastElementChild;
  if (!first || !shown(first)) return 0;
  return last.getBoundingClientRect().bottom - first.getBoundingClientRect().top;
}

// The natural height of a part of the pane that may scroll inside (the roster's body).
function natural_height(node) {
  const inner = node.querySelector(".speaker-roster-body");
  if (!inner || !shown(inner)) return node.getBoundingClientRect().height;
  return inner.scrollHeight + inner.offsetHeight - inner.clientHeight;
}

// What the transcript pane needs, in pixels; null when the pane is not shown.
function transcript_pane_need() {
  const pane = $("tab-pane-transcript");
  if (!shown(pane)) return null;
  const body = $("transcript-body");
  const parts = [...pane.children].filter(shown);
  const gap = parseFloat(getComputedStyle(pane).rowGap) || 0;
  const heights = parts.map((part) => (part === body ? content_height(body) : natural_height(part)));
  return heights.reduce((sum, height) => sum + height, 0) + gap * Math.max(0, parts.length - 1);
}

// The height the stage shows beside its toolbar and player bar: the pane's height when
// the stage scrolls as a whole.
function pane_room(stage) {
  const style = getComputedStyle(stage);
  const gap = parseFloat(style.rowGap) || 0;
  const around = [stage.querySelector(".stage-toolbar"), stage.querySelector(".stage-footer")]
    .filter(shown).reduce((sum, node) => sum + node.getBoundingClientRect().height + gap, 0);
  return stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom) - around;
}

function set_length(stage, name, pixels) {
  const value = pixels === null ? "" : `${Math.floor(pixels)}px`;
  if (stage.style.getPropertyValue(name) === value) return;
  if (value === "") stage.style.removeProperty(name);
  else stage.style.setProperty(name, value);
}

function fit(stage) {
  // Inside a hidden page (the meetings page behind Home at start-up) there is nothing to
  // fit, and asking for boxes would lay the whole window out before its first paint. The
  // stage's size changes when the page shows, and that fits it.
  if (stage.closest(".hidden") || !shown(stage)) return;
  const need = transcript_pane_need();
  set_length(stage, "--pane-need", need === null ? null : Math.ceil(need));
  set_length(stage, "--pane-room", pane_room(stage));
}

export function wire_handlers() {
  const stage = $("meeting-stage");
  // Fitted at once, not on a later frame: observers report after layout, and the page's
  // own clock (which a test may hold still) is not asked.
  const refit = () => fit(stage);
  // A new width wraps the turns anew; a new turn list, an edit, the find bar, the roster,
  // a tab change or the player bar's rows alter what the pane holds or the room around it.
  new ResizeObserver(refit).observe(stage);
  new MutationObserver(refit).observe(stage, {
    childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["class"],
  });
  for (const scroller of [stage.querySelector(".stage-notices"), $("highlights-list"), $("speaker-roster-body")]) {
    watch_scroll_cue(scroller);
  }
  // A stage that scrolls as a whole shades its player bar instead.
  watch_scroll_cue(stage, { fade: false });
}
