#!/usr/bin/env node
// Fails when a module of the page (ui/src) imports against the page's layers.
//
// Layers, bottom first:
//   pure   the rules and views (*_rules.js, *_view.js, format.js, prompts.js): no DOM, no
//          state, no bridge; they import only each other, so `node --test` runs them
//   base   what every part uses (dom, state, prefs, events, focus, the frame, meters, long
//          lists, the settings record, the bridge): they import base and pure modules,
//          never a part
//   parts  recording.js, meetings.js, … : they import anything below main.js
//   main   main.js, which imports every part and connects them
// And no import circle anywhere: a part reaches a part that imports it through an event.
//
// Usage: check_page_layers.mjs [UI_SRC_FOLDER]   (default: ui/src beside this script)
//        check_page_layers.mjs --self-check      (plants faults in a temporary copy)
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, appendFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const BRIDGE = "/assets/bridge.js";
const BASE = new Set([
  "dom.js", "state.js", "prefs.js", "events.js", "focus.js", "frame.js", "meters.js", "lazy_list.js", "core_settings.js",
  BRIDGE,
]);
const PURE_NAMES = new Set(["format.js", "prompts.js"]);

const is_pure = (name) => PURE_NAMES.has(name) || /_(rules|view)\.js$/.test(name);

function layer_of(name) {
  if (is_pure(name)) return "pure";
  if (BASE.has(name)) return "base";
  if (name === "main.js") return "main";
  return "part";
}

// What each layer may import.
const ALLOWED = {
  pure: new Set(["pure"]),
  base: new Set(["pure", "base"]),
  part: new Set(["pure", "base", "part"]),
  main: new Set(["pure", "base", "part"]),
};

// The modules a source imports (static, re-exports and dynamic), as names in ui/src or
// the bridge's path.
function imports_of(text) {
  const found = [];
  const pattern = /(?:\bimport\b[^"'`;()]*?\bfrom\s*|\bexport\b[^"'`;()]*?\bfrom\s*|\bimport\s*\(\s*|\bimport\s+)(["'])([^"']+)\1/g;
  for (const match of text.matchAll(pattern)) {
    const target = match[2];
    if (target === BRIDGE) found.push(BRIDGE);
    else if (target.startsWith("./")) found.push(target.slice(2));
    else found.push(target);
  }
  return found;
}

function check_tree(src) {
  const problems = [];
  const modules = readdirSync(src).filter((name) => name.endsWith(".js")).sort();
  const graph = new Map();
  for (const name of modules) {
    const targets = imports_of(readFileSync(join(src, name), "utf8"));
    graph.set(name, targets.filter((target) => target !== BRIDGE));
    for (const target of targets) {
      if (target !== BRIDGE && !modules.includes(target)) {
        problems.push(`${name} imports ${target}, which is not a module of the page`);
        continue;
      }
      const from = layer_of(name);
      const to = layer_of(target);
      if (!ALLOWED[from].has(to)) problems.push(`${name} (${from}) imports ${target} (${to})`);
    }
  }
  // Circles, each reported once from its first module in name order.
  const done = new Set();
  const reported = new Set();
  const visit = (name, path) => {
    const at = path.indexOf(name);
    if (at >= 0) {
      const circle = path.slice(at);
      const key = [...circle].sort().join(" ");
      if (!reported.has(key)) {
        reported.add(key);
        problems.push(`import circle: ${[...circle, name].join(" -> ")}`);
      }
      return;
    }
    if (done.has(name)) return;
    for (const next of graph.get(name) ?? []) visit(next, [...path, name]);
    done.add(name);
  };
  for (const name of modules) visit(name, []);
  return problems;
}

function self_check(src) {
  let status = 0;
  const clean = check_tree(src);
  if (clean.length > 0) {
    console.error(`self-check: the page itself is refused:\n  ${clean.join("\n  ")}`);
    status = 1;
  }
  const planted = [
    ["frame.js", 'import { open_meeting } from "./meetings.js";'],
    ["state.js", 'export { render_jobs } from "./activity.js";'],
    ["format.js", 'import { $ } from "./dom.js";'],
    ["meeting_view.js", 'import { ui } from "./state.js";'],
    ["recording_view.js", 'import { invoke } from "/assets/bridge.js";'],
    ["meetings.js", 'import { start_recording_flow } from "./recording.js";'],
    ["dom.js", 'const later = () => import("./notes.js");'],
    ["activity.js", 'import "./main.js";'],
  ];
  for (const [file, line] of planted) {
    const tmp = mkdtempSync(join(tmpdir(), "tovalmie-page-layers-"));
    try {
      cpSync(src, tmp, { recursive: true });
      appendFileSync(join(tmp, file), `\n${line}\n`);
      if (check_tree(tmp).length === 0) {
        console.error(`self-check: a planted import passed: ${file}: ${line}`);
        status = 1;
      }
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  }
  return status;
}

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
if (process.argv[2] === "--self-check") {
  const status = self_check(join(root, "ui", "src"));
  if (status === 0) console.log("check_page_layers.mjs self-check passed");
  process.exit(status);
} else {
  const problems = check_tree(process.argv[2] ?? join(root, "ui", "src"));
  if (problems.length > 0) {
    console.error(`${problems.join("\n")}\n${problems.length} import(s) against the page's layers`);
    process.exit(1);
  }
  console.log("The page's layers hold");
}
