// The floors' drawing, shared by the window's and the browser's: what the app's meeting
// list draws at once, its first 40 items (the rest wait until they are scrolled near),
// here a heading per day and a row per meeting with its title, short date and length,
// nothing else. A classic script that sets a global (an installed script runs wrapped in
// a function), so it can be installed before a page's own scripts as well as loaded by one.
globalThis.draw_floor_rows = (meetings) => {
  const ITEMS = 40;
  const date = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
  const list = document.createElement("div");
  document.body.append(list);
  let day = null;
  for (const meeting of meetings) {
    if (list.childElementCount >= ITEMS) break;
    const started = new Date(meeting.started_at);
    if (started.toDateString() !== day) {
      day = started.toDateString();
      const heading = document.createElement("h3");
      heading.textContent = day;
      list.append(heading);
      if (list.childElementCount >= ITEMS) break;
    }
    const row = document.createElement("button");
    const title = document.createElement("span");
    title.textContent = meeting.title;
    const meta = document.createElement("span");
    meta.textContent = `${date.format(started)} · ${Math.round(meeting.duration_seconds)} s`;
    row.append(title, meta);
    list.append(row);
  }
};
