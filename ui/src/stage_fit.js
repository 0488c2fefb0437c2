// How the stage shares its height. The header, the banners, the prompt sheet, the toolbar
// and the player bar stand at their full height; the pane below the toolbar takes the
// rest. When the rest is less than the pane's least useful height, the stage scrolls as
// a whole instead (`data-fit="scroll"` on the stage): the pane is then as high as the
// stage shows beside the toolbar and the player bar, and the player bar stays at the
// bottom. So nothing the banners hold is ever cut, masked or overlaid: what Tab reaches or
// a click lands on is what the user sees there. The highlights row and the speaker roster
// show a cue where they cut what they hold.

import { $ } from "./dom.js";
import { watch_scroll_cue } from "./scroll_cue.js";

// The least height at which the turns are of use (three turns or so), the least an open
// roster keeps beside them, and the least of the notes pane (an editor's heading, its text
// area's least height and its buttons).
const TURNS_LEAST = 180;
const ROSTER_LEAST = 120;
const NOTES_LEAST = 240;

const shown = (node) => node.getClientRects().length > 0;
const height = (node) => node.getBoundingClientRect().height;

// The height the turns take laid out one under the other, whatever the body's own height.
function content_height(body) {
  const first = body.firstElementChild;
  const last = body.lastElementChild;
  if (!first || !shown(first)) return 0;
  return last.getBoundingClientRect().bottom - first.getBoundingClientRect().top;
}

// The natural height of the roster, whose body scrolls inside it.
function roster_height(roster) {
  const inner = roster.querySelector(".speaker-roster-body");
  if (!inner || !shown(inner)) return height(roster);
  return inner.scrollHeight + inner.offsetHeight - inner.clientHeight;
}

// The sum of the parts' heights with the gaps between them.
function stacked(container, heights) {
  const gap = parseFloat(getComputedStyle(container).rowGap) || 0;
  return heights.reduce((sum, part) => sum + part, 0) + gap * Math.max(0, heights.length - 1);
}

// The least height of the pane shown: the find bar whole, the open roster and the turns
// up to their least (less when they hold less); the notes pane the same way.
function pane_least() {
  const transcript = $("tab-pane-transcript");
  if (shown(transcript)) {
    const body = $("transcript-body");
    return stacked(transcript, [...transcript.children].filter(shown).map((part) => {
      if (part === body) return Math.min(content_height(body), TURNS_LEAST);
      if (part.id === "speaker-roster") return Math.min(roster_height(part), ROSTER_LEAST);
      return height(part);
    }));
  }
  const notes = $("tab-pane-note");
  if (!shown(notes)) return 0;
  const content = [...notes.children].filter(shown).reduce((sum, part) => sum + height(part), 0);
  return Math.min(content, NOTES_LEAST);
}

// The stage's inner height, and what its parts other than the pane take of it (each with
// the gap after it). The player bar's own bottom padding stands in for the stage's when the
// stage scrolls, so the sum is the same in both layouts.
function stage_room(stage) {
  const style = getComputedStyle(stage);
  const gap = parseFloat(style.rowGap) || 0;
  const inner = stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
  const parts = [...stage.children].filter((part) => shown(part) && !part.classList.contains("stage-body"));
  const around = (selector) => parts.filter((part) => part.matches(selector))
    .reduce((sum, part) => sum + height(part) + gap, 0);
  return {
    inner, beside: around(".stage-toolbar, .stage-footer"), above: around(".stage-head, .stage-notices"),
    footer: around(".stage-footer"),
  };
}

function set_length(stage, name, pixels) {
  const value = `${Math.floor(pixels)}px`;
  if (stage.style.getPropertyValue(name) !== value) stage.style.setProperty(name, value);
}

const typed_in = (node) => node instanceof HTMLTextAreaElement
  || (node instanceof HTMLInputElement && !["button", "checkbox", "radio", "range"].includes(node.type));

// In a stage that scrolls as a whole, a field typed in inside the pane (the find bar, a
// segment or notes editor) brings the pane wholly into view: the pane is then as high as
// the view, and an editor's buttons sit at its foot.
function reveal_pane(stage) {
  const focused = document.activeElement;
  if (stage.dataset.fit !== "scroll" || !typed_in(focused) || !stage.querySelector(".stage-body").contains(focused)) return;
  stage.scrollTop = stage.scrollHeight;
}

function fit(stage) {
  // Inside a hidden page (the meetings page behind Home at start-up) there is nothing to
  // fit, and asking for boxes would lay the whole window out before its first paint. The
  // stage's size changes when the page shows, and that fits it.
  if (stage.closest(".hidden") || !shown(stage)) return;
  const least = Math.ceil(pane_least());
  const { inner, beside, above, footer } = stage_room(stage);
  const room = inner - beside;
  set_length(stage, "--pane-least", least);
  set_length(stage, "--pane-room", room);
  set_length(stage, "--footer-room", footer);
  const scroll = above + least > room;
  if ((stage.dataset.fit === "scroll") !== scroll) {
    if (scroll) stage.dataset.fit = "scroll";
    else delete stage.dataset.fit;
    reveal_pane(stage);
  }
}

export function wire_handlers() {
  const stage = $("meeting-stage");
  // Fitted at once, not on a later frame: observers report after layout, and the page's
  // own clock (which a test may hold still) is not asked.
  const refit = () => fit(stage);
  // A new width or a late font wraps the turns and the banners anew; a new turn list, an
  // edit, a banner, the find bar, the roster, a tab change or the player bar's rows alter
  // what the stage holds.
  const sizes = new ResizeObserver(refit);
  for (const part of [stage, ...stage.children]) sizes.observe(part);
  stage.addEventListener("focusin", () => reveal_pane(stage));
  new MutationObserver(refit).observe(stage, {
    childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["class"],
  });
  for (const scroller of [$("highlights-list"), $("speaker-roster-body")]) watch_scroll_cue(scroller);
  // A stage that scrolls as a whole shades its player bar instead.
  watch_scroll_cue(stage, { fade: false });
}
