// The core's Settings record as the page holds it (`ui.settings`): written only here, from
// the core's replies, and announced as "settings-changed" to the parts that show it.

import { invoke } from "/assets/bridge.js";
import { emit } from "./events.js";
import { ui } from "./state.js";

export function keep_settings(record) {
  ui.settings = record;
  emit("settings-changed");
  return record;
}

// The record once, for a path that can run before the start-up load finished (or after
// it failed).
export async function ensure_settings() {
  if (!ui.settings) keep_settings(await invoke("get_settings"));
  return ui.settings;
}

// Changes the given keys in the core; its reply becomes the page's record.
export async function update_settings(updates) {
  return keep_settings(await invoke("update_settings", { updates }));
}
