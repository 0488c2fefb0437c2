// Where a scroller cuts what it holds, a cue says that there is more: the scroller gets
// the class "scroll-cue" (a scrollbar that stays visible, whatever the desktop's overlay
// scrollbars do) and the attribute `data-more` naming its cut edges ("above", "below" or
// "above below"), which the style sheet draws as a fade. Both engines run this; scroll
// timelines, which would do it in the style sheet alone, are not in every engine.

const watched = new WeakSet();

// The cut edges of the scroller now, as `data-more` spells them ("" when nothing is cut).
function cut_edges(scroller) {
  const edges = [];
  if (scroller.scrollTop > 1) edges.push("above");
  if (scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1) edges.push("below");
  return edges.join(" ");
}

function mark(scroller) {
  const edges = scroller.getClientRects().length === 0 ? "" : cut_edges(scroller);
  if (edges === "") scroller.removeAttribute("data-more");
  else if (scroller.getAttribute("data-more") !== edges) scroller.setAttribute("data-more", edges);
}

// Keeps the scroller's cue up to date as it scrolls, changes size or its content changes.
// With `fade` false only `data-more` is kept, for a scroller whose cue is drawn elsewhere.
export function watch_scroll_cue(scroller, { fade = true } = {}) {
  if (!scroller || watched.has(scroller)) return;
  watched.add(scroller);
  if (fade) scroller.classList.add("scroll-cue");
  // Marked at once, not on a later frame: observers report after layout, and the page's
  // own clock (which a test may hold still) is not asked.
  const update = () => mark(scroller);
  scroller.addEventListener("scroll", update, { passive: true });
  // Its own size, and what it holds: text wraps anew only when its width changes.
  new ResizeObserver(update).observe(scroller);
  new MutationObserver(update).observe(scroller, {
    childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ["class"],
  });
  update();
}
