// What a user sees of the meeting stage, read inside the page: shared by the Chromium
// scenarios (page.evaluate of this source) and the desktop window's probe (the same
// source in the probe module), so both engines are judged by one rule. Plain functions,
// no module: the file is evaluated as a script.

// Whether the element is wholly in view: the middle of each edge (2 px inside; corners may
// be round) shows the element itself, not a scroller's edge, the player bar or the
// window's edge.
function stage_wholly_seen(node) {
  if (!node) return false;
  const box = node.getBoundingClientRect();
  if (box.width === 0 || box.height === 0) return false;
  const x = (box.left + box.right) / 2;
  const y = (box.top + box.bottom) / 2;
  return [[x, box.top + 2], [x, box.bottom - 2], [box.left + 2, y], [box.right - 2, y]].every(([px, py]) => {
    if (px < 0 || py < 0 || px >= innerWidth || py >= innerHeight) return false;
    const hit = document.elementFromPoint(px, py);
    return hit === node || node.contains(hit);
  });
}

const stage_shown = (node) => Boolean(node) && node.getClientRects().length > 0;

// Whether the user sees the element where it is, clearly: wholly in view (above) and
// drawn at each of its corners without a fade (below).
function stage_seen(node) {
  if (!stage_wholly_seen(node)) return false;
  const box = node.getBoundingClientRect();
  return [[box.left + 2, box.top + 2], [box.right - 2, box.bottom - 2]].every(([x, y]) => stage_drawn_at(node, x, y, true));
}

const STAGE_CONTROL = "button, input, textarea, select, audio, a[href], [tabindex]";
const stage_name = (node) => node.id ? `#${node.id}`
  : `${node.tagName.toLowerCase()}.${[...node.classList].join(".")} “${(node.textContent || node.getAttribute("aria-label") || "").trim().slice(0, 24)}”`;

// The band at a scroller's cut edge that the style sheet fades (frame.css, scroll cues).
const STAGE_FADE = 28;

// Whether the element is drawn at the point (x, y) it is hit at: no ancestor transparent
// or hidden, none masking it (a mask shows nothing beyond its element's box, while clicks
// still land there); with `clear`, none fading it either (a scroller's cut edge, where a
// control is seen but dimmed, not a place for the keyboard's focus).
function stage_drawn_at(node, x, y, clear = false) {
  for (let outer = node; outer; outer = outer.parentElement) {
    const style = getComputedStyle(outer);
    if (style.visibility === "hidden" || parseFloat(style.opacity) === 0) return false;
    const mask = style.maskImage || style.webkitMaskImage || "none";
    if (mask === "none" || outer === node) continue;
    const edge = outer.getBoundingClientRect();
    if (x < edge.left || x > edge.right || y < edge.top || y > edge.bottom) return false;
    const cut = clear ? outer.getAttribute("data-more") ?? "" : "";
    if ((cut.includes("above") && y < edge.top + STAGE_FADE) || (cut.includes("below") && y > edge.bottom - STAGE_FADE)) return false;
  }
  return true;
}

// Where a click at the middle of each control of the stage lands, when it lands on a
// control the user does not see there ("Find & replace → #recording-check-dismiss").
// The turns' Edit buttons show on hover, before a click, and are left out.
function stage_hidden_hits() {
  const out = [];
  for (const control of document.querySelectorAll(`#meeting-stage :is(${STAGE_CONTROL})`)) {
    if (!stage_shown(control) || control.closest(".speaker-turn")) continue;
    const box = control.getBoundingClientRect();
    const x = (box.left + box.right) / 2;
    const y = (box.top + box.bottom) / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) continue;
    const hit = document.elementFromPoint(x, y)?.closest(STAGE_CONTROL);
    if (hit && !stage_drawn_at(hit, x, y)) out.push(`${stage_name(control)} → ${stage_name(hit)}`);
  }
  return out;
}

// Whether every scroller's cue says what it cuts now: a scroll is marked at its event, a
// frame after a focus moved it.
function stage_cues_current() {
  return [...document.querySelectorAll("#meeting-stage [data-more], #meeting-stage .scroll-cue")].every((node) => {
    const edges = [];
    if (node.scrollTop > 1) edges.push("above");
    if (node.scrollTop + node.clientHeight < node.scrollHeight - 1) edges.push("below");
    return (node.getAttribute("data-more") ?? "") === (node.getClientRects().length === 0 ? "" : edges.join(" "));
  });
}

// The control with the keyboard focus: its name, whether it is in the stage, in a turn,
// and seen where it is.
function stage_focus_seen() {
  const node = document.activeElement;
  const stage = document.getElementById("meeting-stage");
  return {
    where: node && node !== document.body ? stage_name(node) : "body",
    inStage: Boolean(node) && stage.contains(node),
    turn: Boolean(node?.closest(".speaker-turn")),
    seen: Boolean(node) && stage_seen(node),
  };
}

// The banners shown above the transcript, each with its heading and its buttons.
function stage_banners() {
  return [...document.querySelectorAll("#meeting-stage .stage-notices > .notice")].filter(stage_shown).map((banner) => ({
    banner,
    heading: [...banner.querySelectorAll(".notice-body > *")].find(stage_shown),
    buttons: [...banner.querySelectorAll("button")].filter(stage_shown),
  }));
}

// The facts the layout tests judge, as plain values.
function stage_facts() {
  const stage = document.getElementById("meeting-stage");
  const box = stage.getBoundingClientRect();
  const body = document.querySelector("#meeting-stage .stage-body").getBoundingClientRect();
  const footer = document.querySelector("#meeting-stage .stage-footer").getBoundingClientRect();
  const bottom = Math.min(innerHeight, box.bottom, footer.height > 0 ? footer.top : Infinity);
  const pane = Math.max(0, Math.min(body.bottom, bottom) - Math.max(body.top, box.top));
  const sheet = document.getElementById("notes-sheet");
  const firstChip = document.querySelector("#meeting-action-bar > *");
  const notices = document.querySelector("#meeting-stage .stage-notices");
  return {
    size: `${innerWidth}x${innerHeight}`,
    stageScrolls: stage.scrollHeight > stage.clientHeight + 1,
    pane: Math.round(pane),
    ratio: pane / box.height,
    player: stage_wholly_seen(document.getElementById("meeting-audio")),
    banners: stage_banners().map(({ banner, heading, buttons }) => ({
      id: banner.id,
      whole: stage_wholly_seen(banner),
      heading: stage_wholly_seen(heading),
      buttons: buttons.every(stage_wholly_seen),
    })),
    roster: stage_shown(document.getElementById("speaker-roster-body")),
    sheet: stage_shown(sheet),
    sheetRow: stage_shown(sheet) && stage_wholly_seen(document.getElementById("prompt-bar-title"))
      && stage_wholly_seen(firstChip),
    // Something is cut: the banners' strip or the stage says so.
    cut: notices.scrollHeight > notices.clientHeight + 1 || stage.scrollHeight > stage.clientHeight + 1,
    cue: notices.hasAttribute("data-more") || stage.hasAttribute("data-more"),
  };
}

// Each banner brought into view as a keyboard user's Tab or a mouse user's scrolling would,
// with its buttons: whether it is then wholly seen, and whether each button is when focused.
function stage_reach_banners() {
  const reached = stage_banners().map(({ banner, buttons }) => {
    banner.scrollIntoView({ block: "nearest" });
    const whole = stage_wholly_seen(banner);
    const focused = buttons.every((button) => {
      button.focus();
      return document.activeElement === button && stage_wholly_seen(button);
    });
    return { id: banner.id, whole, focused };
  });
  document.activeElement?.blur();
  return reached;
}

// The transcript as a reader scrolls to it: the pane's visible height and the find field's
// width once the stage is scrolled to its end.
function stage_reach_transcript() {
  const stage = document.getElementById("meeting-stage");
  stage.scrollTop = stage.scrollHeight;
  const facts = stage_facts();
  const field = document.getElementById("transcript-search-input");
  return { pane: facts.pane, player: facts.player, find: stage_shown(field) ? Math.round(field.getBoundingClientRect().width) : 0 };
}

// Whether the first character of the element's text is laid out inside the element's box:
// where the text is cut, the cut falls at its end.
function stage_start_seen(node) {
  const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text; text = walker.nextNode()) {
    const at = text.data.search(/\S/);
    if (at < 0) continue;
    const range = document.createRange();
    range.setStart(text, at);
    range.setEnd(text, at + 1);
    const first = range.getBoundingClientRect();
    const box = node.getBoundingClientRect();
    return first.left >= box.left - 1 && first.right <= box.right + 1;
  }
  return true;
}

// User texts as they are laid out, for the shown elements `selector` matches: how many
// there are, and each that does not run in the direction of its first letter (Hebrew or
// Arabic: right to left) or, fields aside (they scroll to their start), whose start is
// cut rather than its end.
function stage_text_faults(selector) {
  const nodes = [...document.querySelectorAll(selector)].filter(stage_shown);
  const faults = [];
  for (const node of nodes) {
    const field = node instanceof HTMLInputElement || node instanceof HTMLTextAreaElement;
    const text = (field ? node.value : node.textContent).trim();
    const letter = /[A-Za-z\u00C0-\u024F\u0590-\u08FF]/.exec(text)?.[0] ?? "a";
    const expected = /[\u0590-\u08FF]/.test(letter) ? "rtl" : "ltr";
    const direction = getComputedStyle(node).direction;
    const start = field || stage_start_seen(node);
    if (direction !== expected || !start) faults.push(`${stage_name(node)}: ${direction}${start ? "" : ", its start cut"}`);
  }
  return { count: nodes.length, faults };
}
