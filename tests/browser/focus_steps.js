// Where the keyboard focus lands after each action, as one table for both engines: run
// inside the page by the Chromium scenario (keyboard.test.mjs) and by the desktop
// window's probe (desktop_test.cpp), each pressing the keys its own way. The program
// runs with a sound server, the test speech model and the consent reminder dismissed.
//
// Each step: `prepare` puts the page where the action starts and focuses the control;
// with `voice`, the driver plays the test voice into the microphone (so the recording
// has speech to transcribe); `key` (Playwright's name) is pressed; `done` tells when the
// action has finished; `expected` is where the focus must be then ("*": any control,
// never the body).
// Sets window.__focus_steps = { steps, where(), landed(step), drive(say) }.
window.__focus_steps = (() => {
  const $ = (selector) => document.querySelector(selector);
  const shown = (selector) => { const node = $(selector); return Boolean(node) && node.getClientRects().length > 0; };
  const state = async () => (await import("/src/state.js")).ui;
  const until = (test) => new Promise((resolve) => {
    const look = async () => ((await test()) ? resolve() : setTimeout(look, 50));
    look();
  });
  const focus = async (selector) => {
    await until(() => shown(selector) && !$(selector).disabled);
    $(selector).focus();
  };
  // Typed as the user types (a value set by script raises no change when the field is left).
  const type = async (selector, text) => {
    await focus(selector);
    $(selector).select();
    document.execCommand("insertText", false, text);
  };
  const selected = async () => { const ui = await state(); return ui.meetings.find((m) => m.id === ui.selectedId); };

  const steps = [
    {
      name: "Enter on the record button", key: "Enter", expected: "#stop-meeting-button",
      prepare: async () => { $("#nav-home").click(); await focus("#empty-start-button"); },
      done: async () => { const ui = await state(); return ui.recording && !ui.startingRecording; },
    },
    {
      name: "Enter in the console's title", key: "Enter", expected: "#recording-title",
      prepare: () => type("#recording-title", "Focus check"),
      done: async () => (await state()).activeMeeting?.title === "Focus check",
    },
    {
      name: "Enter on Mark moment", key: "Enter", voice: true, expected: "#highlight-button",
      prepare: () => focus("#highlight-button"),
      done: async () => (await state()).activeMeeting?.highlights?.length === 1,
    },
    {
      name: "Enter on Stop", key: "Enter", expected: "*",
      prepare: () => focus("#stop-meeting-button"),
      done: async () => { const ui = await state(); return !ui.recording && !ui.processing && shown("#recording-check-card"); },
    },
    {
      // The next banner's control or the transcript's, after the receipt.
      name: "Dismiss on the recording receipt", key: "Enter",
      expected: ".stage-notices button, #meeting-tabs [role=tab], #transcript-tools button, .stage-body button",
      prepare: () => focus("#recording-check-dismiss"),
      done: () => !shown("#recording-check-card"),
    },
    {
      name: "Enter in the meeting title", key: "Enter", expected: "#meeting-title",
      prepare: () => type("#meeting-title", "Focus check, renamed"),
      done: async () => (await selected())?.title === "Focus check, renamed",
    },
    {
      name: "Escape in the meeting menu", key: "Escape", expected: "#meeting-more-button",
      prepare: async () => { $("#meeting-more-button").click(); await until(() => shown("#meeting-more-menu")); },
      done: () => !shown("#meeting-more-menu"),
    },
    {
      name: "Clear finished on Activity", key: "Enter", expected: "#jobs-finished-title",
      prepare: async () => { $("#open-jobs-button").click(); await focus("#clear-finished-jobs-button"); },
      done: () => !shown("#clear-finished-jobs-button") && !$("#jobs-finished-list .job-row"),
    },
    {
      // A microphone that is gone: the core refuses the start.
      name: "a start that fails", key: "Enter", expected: "#empty-start-button",
      prepare: async () => {
        (await import("/src/microphones.js")).select_microphone("No such microphone");
        $("#nav-home").click();
        await focus("#empty-start-button");
      },
      done: async () => { const ui = await state(); return !ui.startingRecording && shown("#toast-error-message"); },
    },
  ];

  const where = () => {
    const node = document.activeElement;
    if (!node || node === document.body) return "body";
    return node.id ? `#${node.id}` : `${node.tagName.toLowerCase()}.${[...node.classList].join(".")}`;
  };
  // "as expected", or what is wrong.
  const landed = (step) => {
    const node = document.activeElement;
    if (!node || node === document.body) return "on the body";
    if (step.expected !== "*" && !node.matches(step.expected)) return `on ${where()}, expected ${step.expected}`;
    return "as expected";
  };
  // The desktop probe's loop: asks for each key by `say("press <index> <key>[ voice]")`,
  // waits for the action, and says "landed <index> <name> <where>: <verdict>".
  const drive = async (say) => {
    for (const [index, step] of steps.entries()) {
      await step.prepare();
      say(`press ${index} ${step.key}${step.voice ? " voice" : ""}`);
      await until(step.done);
      // What the action does after its last state change (its focus) has run.
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      say(`landed ${index} ${step.name} ${where()}: ${landed(step)}`);
    }
    say("focus steps done");
  };
  return { steps, where, landed, drive };
})();
