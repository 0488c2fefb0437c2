// Served in place of the page's bridge in scripted scenarios: the same exports, answered
// by the scripted core (core.js) instead of the program.
const core = () => window.__core;

export function invoke(cmd, args = {}) {
  return core().invoke(cmd, args);
}

export async function listen(event, handler) {
  core().listen(event, handler);
  return () => core().unlisten(event, handler);
}

export function unlisten(event, handler) {
  core().unlisten(event, handler);
}

export function convertFileSrc(path) {
  return `/media/${encodeURIComponent(path)}`;
}

export function onDragDrop() {
  return () => {};
}

export async function notificationPermission(request = false) {
  if (request && Notification.permission === "default") return Notification.requestPermission();
  return Notification.permission;
}

export async function sendNotification(title, body) {
  new Notification(title, { body });
}

// A browser: the page checks its own focus.
export const shellChecksFocus = false;
