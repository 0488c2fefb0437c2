// The few DOM helpers every part of the page uses. Outside text (titles, transcript,
// names, core errors) only ever goes in as text: `el` and `set_text` never parse HTML.

const SVG_NS = "http://www.w3.org/2000/svg";

// The element with this id; a missing one is a fault in the markup, so it throws with
// the id rather than failing later on null.
export function $(id) {
  const element = document.getElementById(id);
  if (!element) throw new Error(`The page has no element "${id}"`);
  return element;
}

// The element with this id, or null: for elements the page builds and removes again (an
// open editor, a card's radio button).
export const maybe = (id) => document.getElementById(id);

// Builds an element: `attrs` are set as attributes ("class", "aria-label", "data-…"),
// except `text` (textContent) and `hidden` (the class "hidden"); `children` are nodes
// or strings (strings become text nodes).
export function el(tag, attrs = {}, children = []) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "text") element.textContent = String(value);
    else if (name === "hidden") element.classList.add("hidden");
    else element.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of [children].flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return element;
}

// A line icon from the page's sprite ("mic" -> #i-mic), decorative unless labelled.
export function icon(name, { label = null, className = "icon" } = {}) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("class", className);
  if (label) {
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", label);
  } else {
    svg.setAttribute("aria-hidden", "true");
  }
  const use = document.createElementNS(SVG_NS, "use");
  use.setAttribute("href", `#i-${name}`);
  svg.append(use);
  return svg;
}

// Writes text only when it differs, so ticking renders do not disturb selection or
// screen readers. Returns whether it wrote.
export function set_text(element, text) {
  const value = String(text ?? "");
  if (element.textContent === value) return false;
  element.textContent = value;
  return true;
}

// Shows or hides by the class "hidden" (the style sheet hides it whatever else applies).
export function show(element, visible) {
  element.classList.toggle("hidden", !visible);
}

export const is_shown = (element) => !element.classList.contains("hidden");

// Replaces every child (pass nodes built with `el`).
export function replace_children(element, ...nodes) {
  element.replaceChildren(...nodes.flat());
}

// The modal dialogs open now, in the order they were opened (last = topmost).
export function open_dialogs() {
  return [...document.querySelectorAll("dialog[open]")];
}

// Can the user reach this element now: in the page, focusable, drawn, enabled.
export const can_focus = (element) => Boolean(element?.isConnected && element.tabIndex >= 0 && !element.disabled
  && element.getClientRects().length > 0 && !element.closest("[inert], dialog:not([open])"));

// Focuses the first of `candidates` (elements, ids or functions giving one) that the user
// can reach; returns it, or null when none can be.
export function focus_first(...candidates) {
  for (const candidate of candidates.flat(Infinity)) {
    const value = typeof candidate === "function" ? candidate() : candidate;
    const element = typeof value === "string" ? document.getElementById(value) : value;
    if (can_focus(element)) {
      element.focus();
      return element;
    }
  }
  return null;
}

// Gives the focus to a heading (made focusable by script only), so the keyboard stays
// in the section it names when the control the user was on went away.
export function focus_heading(heading) {
  heading.setAttribute("tabindex", "-1");
  heading.focus();
  return heading;
}

// Enter in a one-line field ends its edit: its change runs as on leaving the field, and
// the focus stays in the field instead of falling to the page. `scope` is the field, or
// an element holding fields of which `matches` picks those meant.
export function end_edit_on_enter(scope, matches = () => true) {
  scope.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || !matches(event.target)) return;
    event.preventDefault();
    event.target.blur();
    event.target.focus();
  });
}

// Draws the children of `container` again with `draw`. When the focus was on something
// inside it, it goes to the newly drawn element with the same `key` (a data attribute),
// else to `fallback` (see focus_first), so a list drawn again under the user's keyboard
// never drops the focus to the page.
export function redraw_keeping_focus(container, key, draw, fallback = []) {
  const focused = container.contains(document.activeElement) ? document.activeElement : null;
  const holder = focused?.closest(`[${key}]`);
  const value = holder?.getAttribute(key) ?? null;
  // A control inside the keyed element is found again by its tag and data attributes.
  const part = focused && focused !== holder
    ? [focused.localName, ...[...focused.attributes].filter((a) => a.name.startsWith("data-"))
      .map((a) => `[${a.name}="${CSS.escape(a.value)}"]`)].join("")
    : null;
  draw();
  if (!focused || focused.isConnected) return;
  const again = value === null ? null : [...container.querySelectorAll(`[${key}]`)].find((node) => node.getAttribute(key) === value);
  focus_first(part ? again?.querySelector(part) : null, again, fallback);
}
