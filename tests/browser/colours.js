// The colour arithmetic of the page checks, run inside the page: in Chromium put there by
// the scenarios (axe.mjs), in the desktop window loaded by a probe module. It sets
//   window.__colours = { parse, ratio, over, behind, control_states, placeholder_boxes }.
window.__colours = (() => {
  const parse = (text) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text ?? "");
    return m ? { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] } : null;
  };
  const lum = ({ r, g, b }) => {
    const c = [r, g, b].map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
  });
  // The colour behind a node: its ancestors' backgrounds laid over each other.
  const behind = (node) => {
    const layers = [];
    for (let n = node.parentElement; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a >= 0.99) break;
    }
    return layers.reverse().reduce((acc, c) => over(c, acc), { r: 255, g: 255, b: 255, a: 1 });
  };
  const clear = { r: 0, g: 0, b: 0, a: 0 };
  // A node's own fill over what is behind it.
  const fill = (style, node) => over(parse(style.backgroundColor) ?? clear, behind(node));

  // The controls shown now: those of the open modal dialog when there is one.
  const shown = (node) => {
    const modal = document.querySelector("dialog[open]");
    return node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden"
      && !node.closest("dialog:not([open])") && !node.closest("[inert]") && (!modal || modal.contains(node));
  };
  const name = (node) => node.id ? `#${node.id}` : `${node.tagName.toLowerCase()}.${[...node.classList].join(".")}`;
  const placeholder_shown = (field) => field.placeholder !== "" && field.value === "" && shown(field);

  // The fields showing their placeholder, each with the box it is drawn in (inside the
  // field's border and padding), in CSS pixels of the window: for a check of what the
  // screen shows, where an engine's computed style cannot be trusted.
  const placeholder_boxes = () => [...document.querySelectorAll("input[placeholder], textarea[placeholder]")]
    .filter(placeholder_shown).map((field) => {
      const style = getComputedStyle(field);
      const box = field.getBoundingClientRect();
      const inset = (side) => parseFloat(style[`border${side}Width`]) + parseFloat(style[`padding${side}`]);
      return {
        name: name(field), x: Math.ceil(box.left + inset("Left")), y: Math.ceil(box.top + inset("Top")),
        width: Math.floor(box.width - inset("Left") - inset("Right")),
        height: Math.floor(box.height - inset("Top") - inset("Bottom")),
      };
    });

  // What the engines draw their own way unless the page styles it, in the controls shown
  // now: placeholders at 4.5:1 on their field, read from the computed style (unless
  // `placeholders` is false: WebKitGTK answers the field's text colour, whatever it
  // draws); checkboxes drawn by the page, whose box keeps 3:1 against what is around it
  // and whose mark shows only when checked, so the two states differ at a glance. One
  // line per fault.
  const control_states = ({ placeholders = true } = {}) => {
    const out = [];
    const edge_ratio = (style, node) => {
      const edge = parse(style.borderTopColor);
      if (parseFloat(style.borderTopWidth) < 1 || !edge) return 0;
      return ratio(over(edge, behind(node)), behind(node));
    };
    for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
      if (!placeholders || !placeholder_shown(field)) continue;
      const ground = fill(getComputedStyle(field), field);
      const ink = parse(getComputedStyle(field, "::placeholder").color) ?? clear;
      const c = ratio(over(ink, ground), ground);
      if (c < 4.5) out.push(`${name(field)} placeholder — ${c.toFixed(2)}:1`);
    }
    for (const box of document.querySelectorAll("input[type=checkbox]")) {
      // A switch's checkbox lies unseen over its track, which shows the state.
      if (box.closest(".switch, .console-switch") || !shown(box)) continue;
      const was = box.checked;
      // Each state as it settles: a transition the change starts (every property moves
      // for a moment under reduced motion) is finished before the colours are read.
      const settle = (checked) => {
        box.checked = checked;
        void getComputedStyle(box).backgroundColor;
        for (const animation of box.getAnimations({ subtree: true })) animation.finish();
      };
      const look = (checked) => {
        settle(checked);
        const style = getComputedStyle(box);
        const mark = getComputedStyle(box, "::after");
        const markShown = mark.display !== "none" && mark.content !== "none" && mark.visibility !== "hidden";
        const markInk = parse(mark.borderRightColor) ?? clear;
        return {
          drawn: (style.appearance ?? style.webkitAppearance) === "none",
          edge: edge_ratio(style, box),
          fill: fill(style, box),
          markShown,
          mark: markShown ? ratio(over(markInk, fill(style, box)), fill(style, box)) : 0,
        };
      };
      const off = look(false);
      const on = look(true);
      settle(was);
      const around = behind(box);
      const faults = [];
      if (!off.drawn) faults.push("drawn by the engine");
      if (off.edge < 3) faults.push(`unchecked edge ${off.edge.toFixed(2)}:1`);
      if (ratio(off.fill, around) >= 1.5) faults.push("unchecked box is filled");
      if (off.markShown) faults.push("mark shown while unchecked");
      if (ratio(on.fill, around) < 3) faults.push(`checked fill ${ratio(on.fill, around).toFixed(2)}:1`);
      if (!on.markShown || on.mark < 3) faults.push(`checked mark ${on.mark.toFixed(2)}:1`);
      if (faults.length > 0) out.push(`${name(box)} checkbox — ${faults.join(", ")}`);
    }
    return out;
  };
  return { parse, ratio, over, behind, control_states, placeholder_boxes };
})();
