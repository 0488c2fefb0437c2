// A scripted core for page scenarios, installed before the page's own scripts run. It
// answers the commands the recording console and the meeting list use, records every
// call, lets the scenario emit events and hold replies, and catches notifications.
// Scenarios reach it as window.__core.
(() => {
  const listeners = new Map();
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const core = {
    calls: [],
    meetings: [],
    segments: {},
    checks: {},
    recording: false,
    recordingStartedAt: 0,
    levels: null,                // the reply of get_meeting_audio_levels
    inputs: [],                  // the reply of get_audio_inputs: [{ name, is_default }]
    held: {},                    // command -> [{ resolve, reject }] of replies held back
    hold: new Set(),             // commands whose replies wait for release()
    handlers: {},                // command -> (args) => reply, to replace a default
    notifications: [],

    count(cmd) {
      return this.calls.filter((call) => call.cmd === cmd).length;
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload: clone(payload) });
    },
    // Answers the oldest held call of a command (or rejects it with a text).
    release(cmd, reply, error) {
      const call = this.held[cmd]?.shift();
      if (!call) throw new Error(`no held call of ${cmd}`);
      if (error !== undefined) call.reject(error);
      else call.resolve(clone(reply));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
    },
    unlisten(event, handler) {
      listeners.get(event)?.delete(handler);
    },

    answer(cmd, args) {
      if (this.handlers[cmd]) return this.handlers[cmd](args);
      switch (cmd) {
        case "is_meeting_recording": return this.recording;
        case "list_meetings": return this.meetings;
        case "get_meeting_transcript_segments": return this.segments[args.id] ?? [];
        case "get_recording_check": return this.checks[args.id] ?? null;
        case "get_meeting_audio_levels": return this.levels;
        case "get_audio_inputs": return this.inputs;
        case "start_meeting_recording": {
          const meeting = {
            id: `rec-${this.count("start_meeting_recording")}`, title: args.title, status: "recording",
            started_at: new Date().toISOString(), ended_at: null, duration_seconds: 0,
            microphone_path: "/data/meetings/rec/microphone.wav", system_audio_path: "/data/meetings/rec/system-audio.wav",
            mixed_audio_path: null, transcript: "", summary: "", action_items: [], local_notes: {},
            processing_error: null, created_at: new Date().toISOString(), template_id: null,
            transcription_model: "parakeet-tdt-0.6b-v3", language: null, auto_summary: false, highlights: [],
          };
          this.meetings.unshift(meeting);
          this.recording = true;
          this.recordingStartedAt = Date.now();
          return meeting;
        }
        case "add_meeting_highlight": {
          if (!this.recording) throw "No meeting is currently recording";
          const seconds = (Date.now() - this.recordingStartedAt) / 1000;
          this.meetings[0].highlights.push(seconds);
          return { seconds };
        }
        case "cancel_meeting_processing": return true;
        default: return null;
      }
    },

    invoke(cmd, args) {
      this.calls.push({ cmd, args: clone(args) });
      if (this.hold.has(cmd)) {
        return new Promise((resolve, reject) => {
          (this.held[cmd] ??= []).push({ resolve, reject });
        });
      }
      try {
        return Promise.resolve(clone(this.answer(cmd, args ?? {})));
      } catch (error) {
        return Promise.reject(error);
      }
    },
  };
  // A scenario's starting state, and what the core keeps across a reload of the page.
  const saved = sessionStorage.getItem("scripted-core");
  const seed = { ...(window.__seed ?? {}), ...(saved ? JSON.parse(saved) : {}) };
  if (seed.hold) seed.hold = new Set(seed.hold);
  Object.assign(core, seed);
  core.keep = () => sessionStorage.setItem("scripted-core", JSON.stringify({
    meetings: core.meetings, segments: core.segments, checks: core.checks, recording: core.recording,
    recordingStartedAt: core.recordingStartedAt, levels: core.levels, hold: [...core.hold],
  }));
  window.__core = core;
  // A user who has been here before: no first-run setup, no consent reminder.
  for (const [key, value] of Object.entries(seed.prefs ?? {
    "tovalmie-setup-seen": "true", "tovalmie-recording-consent-reminder-v1": "dismissed",
  })) if (localStorage.getItem(key) === null) localStorage.setItem(key, value);

  // Notifications: always allowed, recorded instead of shown; the window never has the
  // focus, so the page's notification rule lets them through.
  class FakeNotification {
    static permission = "granted";
    static requestPermission() { return Promise.resolve("granted"); }
    constructor(title, options = {}) { core.notifications.push({ title, body: options.body ?? "" }); }
  }
  window.Notification = FakeNotification;
  document.hasFocus = () => false;
})();
