// The page's one way to the core: named commands (request and reply) and named events,
// carried over the loopback bridge's WebSocket. The desktop shell provides a module with
// the same exports over its own transport.
//
//   invoke(cmd, args)        -> promise of the reply; rejects with the core's error text
//                               (a plain string, shown to the user word for word)
//   listen(event, handler)   -> promise of a function that removes the handler;
//                               handler receives { event, payload }
//   unlisten(event, handler)
//   convertFileSrc(path)     -> the address at which the page can play a local file
//   onDragDrop(handler)      -> files dragged over or dropped on the window; handler gets
//                               { type: "enter" | "over" | "leave" | "drop", paths };
//                               returns a function that stops it
//   notificationPermission(request) -> promise of "granted", "denied" or "default"
//                               (undecided); `request` asks the user where that is a thing
//   sendNotification(title, body)   -> promise, rejects when it cannot be shown
//   shellChecksFocus           -> true where the shell itself shows no notification while
//                               its window has the focus (the desktop window)

// ---- where the core is

// In the desktop window the page lives on tovalmie://app/ and the shell hands it the
// bridge's port and key before any script runs; in a browser the page comes from the
// bridge itself, which knows it by its cookie.
const desktop = globalThis.__TOVALMIE_BRIDGE__;
const socketUrl = desktop
  ? `ws://127.0.0.1:${desktop.port}/ws?key=${desktop.key}`
  : `ws://${location.host}/ws`;

// ---- state

const CONNECTION_LOST = "The connection to Tovalmie was lost";

const pending = new Map();   // call id -> { resolve, reject }
const listeners = new Map(); // event name -> Set of handlers
let nextId = 1;
let opening = null;          // promise of the open socket, or null when there is none

// ---- transport

function connect() {
  if (opening) return opening;
  opening = new Promise((resolve, reject) => {
    const socket = new WebSocket(socketUrl);
    socket.addEventListener("open", () => resolve(socket));
    socket.addEventListener("message", (event) => deliver(event.data));
    socket.addEventListener("close", () => {
      // Calls in flight can no longer be answered; the next call connects again.
      opening = null;
      reject(CONNECTION_LOST);
      for (const call of pending.values()) call.reject(CONNECTION_LOST);
      pending.clear();
    });
  });
  return opening;
}

function deliver(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (typeof message.event === "string") {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (error) {
        // One failing handler must not keep the event from the others; the error still
        // surfaces as an uncaught one.
        setTimeout(() => { throw error; });
      }
    }
    return;
  }
  const call = pending.get(message.id);
  if (!call) return;
  pending.delete(message.id);
  if ("err" in message) call.reject(message.err);
  else call.resolve(message.ok);
}

// ---- commands and events

export async function invoke(cmd, args = {}) {
  const socket = await connect();
  return new Promise((resolve, reject) => {
    if (socket.readyState !== WebSocket.OPEN) {
      reject(CONNECTION_LOST);
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, cmd, args }));
  });
}

export async function listen(event, handler) {
  if (!listeners.has(event)) listeners.set(event, new Set());
  listeners.get(event).add(handler);
  try {
    await connect();
  } catch (error) {
    unlisten(event, handler);
    throw error;
  }
  return () => unlisten(event, handler);
}

export function unlisten(event, handler) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  handlers.delete(handler);
  if (handlers.size === 0) listeners.delete(event);
}

export function convertFileSrc(path) {
  if (desktop) return `http://127.0.0.1:${desktop.port}/asset/${encodeURIComponent(path)}?key=${desktop.key}`;
  return `${location.origin}/asset/${encodeURIComponent(path)}`;
}

// A browser does not hand out the paths of dropped files: the page gets them from a
// "text/uri-list" of file: addresses when the browser gives one, else only file names
// (which the core then cannot open, and says so).
function dropped_paths(transfer) {
  const uris = (transfer?.getData("text/uri-list") ?? "")
    .split(/\r?\n/)
    .filter((line) => line.startsWith("file://"));
  if (uris.length > 0) return uris.map((uri) => decodeURIComponent(new URL(uri).pathname));
  return [...(transfer?.files ?? [])].map((file) => file.name);
}

const carries_files = (event) => [...(event.dataTransfer?.types ?? [])].includes("Files");

// The shell reports file drags with their full paths as "shell-drag-drop" events: the
// desktop window always (the view never sees the files), the test shell on request.
function on_shell_drops(handler) {
  const relay = ({ payload }) => handler({ type: payload.type, paths: payload.paths });
  listen("shell-drag-drop", relay).catch(() => {});
  return () => unlisten("shell-drag-drop", relay);
}

export function onDragDrop(handler) {
  const stop_shell = on_shell_drops(handler);
  if (desktop) return stop_shell;
  let depth = 0; // enter and leave fire for every child the pointer crosses
  const on = {
    dragenter(event) {
      if (!carries_files(event)) return;
      event.preventDefault();
      if (depth++ === 0) handler({ type: "enter", paths: [] });
    },
    dragover(event) {
      if (!carries_files(event)) return;
      event.preventDefault();
      handler({ type: "over", paths: [] });
    },
    dragleave(event) {
      if (!carries_files(event)) return;
      if (--depth <= 0) {
        depth = 0;
        handler({ type: "leave", paths: [] });
      }
    },
    drop(event) {
      if (!carries_files(event)) return;
      event.preventDefault();
      depth = 0;
      handler({ type: "drop", paths: dropped_paths(event.dataTransfer) });
    },
  };
  for (const [name, fn] of Object.entries(on)) window.addEventListener(name, fn);
  return () => {
    stop_shell();
    for (const [name, fn] of Object.entries(on)) window.removeEventListener(name, fn);
  };
}

// ---- system notifications

// The desktop's notification service in the window (the web view itself has none: it
// denies every request); the browser's own in a browser.
export async function notificationPermission(request = false) {
  if (desktop) return invoke("shell_notification_permission", { request });
  if (!("Notification" in globalThis)) return "denied";
  if (request && Notification.permission === "default") return Notification.requestPermission();
  return Notification.permission;
}

export async function sendNotification(title, body) {
  if (desktop) return invoke("shell_notify", { title, body });
  new Notification(title, { body });
}

// The window's own active state decides there: the page's focus reads false for a
// moment whenever a global shortcut's keyboard grab runs.
export const shellChecksFocus = Boolean(desktop);
