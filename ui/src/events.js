// What happened on the page, for the parts that follow it. A part that changes something
// others show dispatches the event; the parts that show it subscribe (in their
// `wire_handlers`). Asking another part to do something is an imported function call.
//
//   "page-changed"      { page }     the frame showed another page
//   "window-resumed"                 the window has the focus again
//   "window-blurred"                 the window lost the focus
//   "window-hidden"                  the window is no longer visible
//   "audio-dropped"     { path }     a supported audio file was dropped on the window
//   "meeting-selected"  { id }       the stage is about to show another meeting (or none)
//   "stage-drawn"       { meeting }  the stage was drawn for the selected meeting (or none)
//   "processing-ended"               the page's own stop or retry is over
//   "jobs-changed"                   the core's background jobs may have changed
//   "job-progress"                   a running job's progress (`ui.jobProgress`) moved
//   "settings-changed"               `ui.settings` holds a new record (core_settings.js)
//   "models-changed"                 the speech models' list, choice or download moved
//   "source-confirmed"  { key }      the microphone or the meeting audio was heard first

const page_events = new EventTarget();

export function emit(name, detail = {}) {
  page_events.dispatchEvent(new CustomEvent(name, { detail }));
}

// `handler` gets the event's detail.
export function on(name, handler) {
  page_events.addEventListener(name, (event) => handler(event.detail));
}
