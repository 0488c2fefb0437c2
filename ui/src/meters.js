// The level meters: bars built once, their heights and opacity set from a level.

import { $, el, replace_children } from "./dom.js";
import { METER_BASE_HEIGHTS, meter_bar_style } from "./recording_view.js";

// Every meter of the page and its number of bars.
const METERS = [
  ["microphone-meter", 22],
  ["system-meter", 22],
  ["settings-mic-test-meter", 22],
  ["home-mic-meter", 26],
  ["home-system-meter", 26],
];

export function build_meter(element, bars = METER_BASE_HEIGHTS.length) {
  const spans = Array.from({ length: bars }, () => el("span", { class: "meter-bar" }));
  replace_children(element, spans);
  if (bars === METER_BASE_HEIGHTS.length) animate_meter(element, 0);
}

export function build_meters() {
  for (const [id, bars] of METERS) build_meter($(id), bars);
}

export function animate_meter(element, value) {
  const t = performance.now();
  [...element.children].forEach((bar, index) => {
    const style = meter_bar_style(index, value, t);
    bar.style.height = `${style.height}%`;
    bar.style.opacity = String(style.opacity);
  });
}
