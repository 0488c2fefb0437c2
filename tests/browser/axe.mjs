// axe-core's WCAG 2.1 A and AA rules run inside the page, and what the keyboard walk
// checks at each stop: where the focus is and whether its ring can be seen.
//
//   const found = await axe_scan(page);          // [{ rule, impact, nodes: [selector…], help }]
//   const stop = await focus_stop(page);         // { where, visible, contrast, body }
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

export const WCAG_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
export const BLOCKING = new Set(["serious", "critical"]);

// Runs axe over the whole document (a reload drops it, so it is put in again as needed).
// Playwright's evaluate is not a page script, so the page's content policy stays as it is.
export async function axe_scan(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (tags) => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: tags },
      resultTypes: ["violations"],
    });
    return result.violations.map((v) => ({
      rule: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(" ")}${n.any[0]?.message ? ` — ${n.any[0].message}` : ""}`),
    }));
  }, WCAG_TAGS);
  return violations;
}

// The colour arithmetic the checks below do in the page, put there once per page load
// (colours.js, which the desktop window's probes load too).
const COLOURS_SOURCE = readFileSync(new URL("./colours.js", import.meta.url), "utf8");

async function ensure_colours(page) {
  if (!(await page.evaluate(() => typeof window.__colours === "object"))) await page.evaluate(COLOURS_SOURCE);
}

// The focused element and its ring. The ring is what the focus adds: the outline (or a box
// shadow) of the element, or of a visible switch track beside a hidden checkbox. Its
// contrast is taken against the colour behind the element, as the eye sees it.
export async function focus_stop(page) {
  await ensure_colours(page);
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { body: true, where: "body", visible: false };
    const describe = (node) => node.id ? `#${node.id}`
      : `${node.tagName.toLowerCase()}${node.className && typeof node.className === "string" ? `.${node.className.trim().split(/\s+/).join(".")}` : ""}${node.dataset?.action ? `[${node.dataset.action}]` : ""}`;
    const { parse, ratio, over, behind } = window.__colours;
    const ring_of = (node) => {
      const s = getComputedStyle(node);
      const rect = node.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) return null;
      if (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 1.5 && s.opacity !== "0") return parse(s.outlineColor);
      const shadow = /(rgba?\([^)]*\))\s+0px\s+0px\s+0px\s+([\d.]+)px/.exec(s.boxShadow);
      if (shadow && parseFloat(shadow[2]) >= 2 && s.opacity !== "0") return parse(shadow[1]);
      return null;
    };
    // A hidden checkbox shows its focus on the track beside it; an input may show it on
    // the field or card around it.
    const candidates = [el];
    const track = el.parentElement?.querySelector(":scope > .switch-track");
    if (track) candidates.push(track);
    if (el.parentElement) candidates.push(el.parentElement);
    if (el.parentElement?.parentElement) candidates.push(el.parentElement.parentElement);
    for (const node of candidates) {
      const ring = ring_of(node);
      if (ring && ring.a > 0.5) {
        const contrast = ratio(over(ring, behind(node)), behind(node));
        return { body: false, where: describe(el), visible: contrast >= 3, contrast: Math.round(contrast * 100) / 100 };
      }
    }
    return { body: false, where: describe(el), visible: false, contrast: 0 };
  });
}

// What axe leaves out: the borders of fields and chips and the tracks of switches that are
// off must keep 3:1 against what is behind them; placeholders 4.5:1, and checkboxes drawn
// by the page in both states (colours.js `control_states`). Returns axe-like findings.
export async function control_contrast(page) {
  await ensure_colours(page);
  const nodes = await page.evaluate(() => {
    const { parse, ratio, over, behind } = window.__colours;
    const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden"
      && !node.closest("dialog:not([open])") && !node.closest("[inert]");
    const modal = document.querySelector("dialog[open]");
    const out = [];
    const name = (node) => node.id ? `#${node.id}` : `${node.tagName.toLowerCase()}.${[...node.classList].join(".")}`;
    const tracks = [...document.querySelectorAll(".switch-track")]
      .filter((t) => !t.parentElement.querySelector("input")?.checked);
    for (const node of tracks) {
      if (!shown(node) || (modal && !modal.contains(node))) continue;
      const c = ratio(over(parse(getComputedStyle(node).backgroundColor), behind(node)), behind(node));
      if (c < 3) out.push(`${name(node.parentElement.querySelector("input"))} track — ${c.toFixed(2)}:1`);
    }
    const bordered = document.querySelectorAll(
      "input[type=text], input[type=search], select, textarea, .search-field, .filter-chip:not(.active), .tool-button");
    for (const node of bordered) {
      if (!shown(node) || (modal && !modal.contains(node))) continue;
      const s = getComputedStyle(node);
      if (parseFloat(s.borderTopWidth) === 0 || node.closest(".search-field") && node.tagName === "INPUT") continue;
      const edge = parse(s.borderTopColor);
      if (!edge || edge.a === 0) continue;
      const c = ratio(over(edge, behind(node)), behind(node));
      if (c < 3) out.push(`${name(node)} border — ${c.toFixed(2)}:1`);
    }
    return [...out, ...window.__colours.control_states()];
  });
  return nodes.length === 0 ? [] : [{
    rule: "control-contrast",
    impact: "serious",
    help: "Field and chip borders and switch tracks keep 3:1, placeholders 4.5:1; checkboxes show their state",
    nodes,
  }];
}
