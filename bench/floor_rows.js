// The floors' drawing, shared by the window's and the browser's: a row per meeting,
// title and start, nothing else. A classic script that sets a global (an installed
// script runs wrapped in a function), so it can be installed before a page's own
// scripts as well as loaded by one.
globalThis.draw_floor_rows = (meetings) => {
  const list = document.createElement("ul");
  document.body.append(list);
  for (const meeting of meetings) {
    const row = document.createElement("li");
    const title = document.createElement("strong");
    title.textContent = meeting.title;
    const meta = document.createElement("span");
    meta.textContent = `${meeting.started_at} · ${Math.round(meeting.duration_seconds)} s`;
    row.append(title, meta);
    list.append(row);
  }
};
