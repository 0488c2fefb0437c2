// Long lists (the meeting list, the transcript's turns) drawn as they come into view.
// Items [0, eager) are children of the container itself, so a short list is drawn just
// as a plain one would be; the rest sit in blocks (<div class="lazy-block">) of `block`
// items each, filled when they near the visible part of the container and emptied again,
// at the height they had, when they are far from it. Ten thousand items thus cost a few
// hundred elements, and a change redraws only the items that are drawn.
//
// Whatever scrolls the container (the container itself, the stage, the window) is found
// when it is measured, so a layout that moves the scrolling elsewhere needs nothing here.
// A block filled above what is visible moves what is visible by the difference between
// its estimate and its height; the scroll position is corrected by that much.
//
// One list per container: `lazy_list` on a container replaces the one it had, and
// `drop_lazy_list` must be called before other content is put in it.

const lists = new WeakMap(); // container -> its list
const SCROLLING = /(auto|scroll|hidden|clip)/;

function visible_band(container) {
  let top = 0;
  let bottom = window.innerHeight;
  let scroller = null;
  for (let node = container; node && node !== document.body; node = node.parentElement) {
    if (!SCROLLING.test(getComputedStyle(node).overflowY)) continue;
    const rect = node.getBoundingClientRect();
    top = Math.max(top, rect.top);
    bottom = Math.min(bottom, rect.bottom);
    if (!scroller && node.scrollHeight > node.clientHeight) scroller = node;
  }
  return { top, bottom, scroller: scroller ?? document.scrollingElement };
}

// `render(i)` returns item i's node. Options: `eager` items drawn at once (100), `block`
// items per block (50), `estimate` pixels per item before it was ever drawn (60),
// `margin` pixels beyond the visible part that are drawn ahead (800), and `keep(element)`,
// true for a block that must stay filled however far it is.
export function lazy_list(container, count, render, options = {}) {
  drop_lazy_list(container);
  const list = {
    container,
    render,
    count,
    eager: Math.min(count, options.eager ?? 100),
    size: options.block ?? 50,
    estimate: options.estimate ?? 60,
    margin: options.margin ?? 800,
    keep: options.keep ?? (() => false),
    elements: new Array(count).fill(null),
    blocks: [],
    frame: 0,
    measured: false,
  };
  const nodes = [];
  for (let i = 0; i < list.eager; i += 1) nodes.push(list.elements[i] = render(i));
  for (let first = list.eager; first < count; first += list.size) {
    const element = document.createElement("div");
    element.className = "lazy-block";
    const block = { element, first, end: Math.min(count, first + list.size), filled: false };
    element.style.height = `${(block.end - first) * list.estimate}px`;
    list.blocks.push(block);
    nodes.push(element);
  }
  container.replaceChildren(...nodes);
  // The scroll position is corrected here (see above); the browser's own anchoring would
  // correct it twice.
  container.style.overflowAnchor = "none";
  if (list.blocks.length > 0) listen(list);
  lists.set(container, list);
  return handle(list);
}

// Stops the container's list (before something else is drawn in it).
export function drop_lazy_list(container) {
  const list = lists.get(container);
  if (!list) return;
  lists.delete(container);
  list.stop?.();
}

export const lazy_list_of = (container) => (lists.has(container) ? handle(lists.get(container)) : null);

function handle(list) {
  return {
    count: list.count,
    // Item i's node while it is drawn, else null.
    element: (i) => list.elements[i] ?? null,
    // Item i's node, its block filled first when it was not.
    reveal(i) {
      if (i < 0 || i >= list.count) return null;
      if (!list.elements[i]) fill(list, list.blocks[Math.floor((i - list.eager) / list.size)]);
      return list.elements[i];
    },
    // Draws again the given items (every drawn one without a list) where they are drawn.
    redraw(indices = null) {
      const which = indices ?? list.elements.keys();
      for (const i of which) {
        const old = list.elements[i];
        if (!old) continue;
        const next = list.render(i);
        old.replaceWith(next);
        list.elements[i] = next;
      }
    },
    // The drawn items' indices.
    drawn: () => [...list.elements.keys()].filter((i) => list.elements[i]),
  };
}

function fill(list, block) {
  const nodes = [];
  for (let i = block.first; i < block.end; i += 1) nodes.push(list.elements[i] = list.render(i));
  block.element.replaceChildren(...nodes);
  block.element.style.height = "";
  block.filled = true;
}

function empty(list, block, height) {
  block.element.style.height = `${height}px`;
  block.element.replaceChildren();
  for (let i = block.first; i < block.end; i += 1) list.elements[i] = null;
  block.filled = false;
}

// Before any block was drawn: the estimate from the items drawn at once, now that they
// have a size, for the blocks that still hold the first guess.
function measure(list) {
  if (list.measured || list.eager === 0) return;
  const first = list.elements[0]?.getBoundingClientRect();
  const last = list.elements[list.eager - 1]?.getBoundingClientRect();
  if (!first || !last || last.bottom <= first.top) return;
  list.measured = true;
  const gap = parseFloat(getComputedStyle(list.container).rowGap) || 0;
  list.estimate = (last.bottom - first.top + gap) / list.eager;
  for (const block of list.blocks) {
    if (!block.filled) block.element.style.height = `${(block.end - block.first) * list.estimate - gap}px`;
  }
}

function check(list) {
  list.frame = 0;
  if (list.container.getClientRects().length === 0) return; // not shown: nothing to judge
  measure(list);
  const band = visible_band(list.container);
  if (band.bottom <= band.top) return;
  const low = band.top - list.margin;
  const high = band.bottom + list.margin;
  const rects = list.blocks.map((block) => block.element.getBoundingClientRect());
  let shift = 0;
  let filled = false;
  list.blocks.forEach((block, i) => {
    const rect = rects[i];
    const near = rect.bottom >= low && rect.top <= high;
    if (near && !block.filled) {
      fill(list, block);
      filled = true;
      if (rect.bottom <= band.top) shift += block.element.getBoundingClientRect().height - rect.height;
    } else if (!near && block.filled && !list.keep(block.element)) {
      empty(list, block, rect.height);
    }
  });
  if (shift !== 0 && band.scroller) band.scroller.scrollTop += shift;
  // Filled blocks move the ones after them: judge again on the next frame.
  if (filled) schedule(list);
}

function schedule(list) {
  if (list.frame === 0) list.frame = requestAnimationFrame(() => check(list));
}

function listen(list) {
  const on_scroll = (event) => {
    const target = event.target;
    if (target === document || target === window || target.contains?.(list.container)) schedule(list);
  };
  const on_resize = () => schedule(list);
  const observer = new ResizeObserver(on_resize);
  observer.observe(list.container);
  document.addEventListener("scroll", on_scroll, { capture: true, passive: true });
  window.addEventListener("resize", on_resize);
  list.stop = () => {
    observer.disconnect();
    document.removeEventListener("scroll", on_scroll, { capture: true });
    window.removeEventListener("resize", on_resize);
    if (list.frame !== 0) cancelAnimationFrame(list.frame);
    list.frame = 0;
  };
  schedule(list);
}
