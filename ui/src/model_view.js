// What the page shows about the speech models, kept free of the DOM so that `node --test`
// checks it: the facts the page holds about each model, size texts, download percent,
// the status sentence and each place's controls, the Settings model cards, the sidebar's
// line, the model information entries, and the six sentences a failed download becomes.

export const MEDIUM_MODEL_ID = "parakeet-tdt-0.6b-v3";
export const QUALITY_MODEL_ID = "parakeet-tdt-0.6b-v3-quality";
// The speech models the page offers, medium first.
export const SPEECH_MODEL_IDS = [MEDIUM_MODEL_ID, QUALITY_MODEL_ID];

const LANGUAGES = "26 languages, including Dutch, English, German, French, and Spanish";

export const MODEL_FACTS = {
  [QUALITY_MODEL_ID]: {
    qualityLabel: "High quality",
    summary: "Full precision. Better with accents and crosstalk.",
    ram: "About 2.5 GiB",
    freeRam: "3 GiB",
    languages: LANGUAGES,
    speed: "About 2.55 GB to download. Uses more memory and processing time depends on your computer.",
    bestFor: "Recommended for more accurate recognition, especially accented speech. Runs entirely on this device.",
  },
  [MEDIUM_MODEL_ID]: {
    qualityLabel: "Medium quality",
    summary: "Compact download. Good for most meetings.",
    ram: "About 1.1–1.6 GiB",
    freeRam: "2 GiB",
    languages: LANGUAGES,
    speed: "Runs on this device. Processing time depends on your computer and recording length.",
    bestFor: "Private meeting transcription without uploading your audio.",
  },
};

export const START_CONDITION = "System memory pressure must be normal to start. Cached memory can be reclaimed.";

export const model_facts = (id) => MODEL_FACTS[id] ?? null;

// A model this build has no download address for (the core says why); one already on
// this device is never blocked.
export const download_blocked = (model) => model?.downloaded !== true && typeof model?.download_unavailable === "string";

// The model a download button asks for: the first of `models` (the one in use first) that
// is on this device or that this build can download; null when there is none.
export const download_offer = (models) => (models ?? []).find((model) => !download_blocked(model)) ?? null;

// What a blocked model's card says instead of its download size.
export function blocked_text(model) {
  return model?.id === MEDIUM_MODEL_ID
    ? "This build cannot download Medium quality. Choose High quality."
    : "This build cannot download this model.";
}

// ---- sizes

export function size_text_mb(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return "";
  return `${Math.round(n / 1e6)} MB`;
}

export function size_text(bytes) {
  const n = Number(bytes);
  if (Number.isFinite(n) && n >= 1e9) return `${Number((n / 1e9).toFixed(2))} GB`;
  return size_text_mb(bytes);
}

// The whole percent of a download (capped at 100), or null while the total is unknown.
export function download_percent(progress) {
  const total = Number(progress?.total);
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((Number(progress.downloaded) || 0) / total * 100));
}

// ---- failures

const URL_PATTERN = /https?:\/\/\S*/gi;

export const DOWNLOAD_ERRORS = {
  cancelled: "Download cancelled. Try again when you are ready; partial downloads resume when supported.",
  space: "Parakeet could not be saved. Free disk space, then try again.",
  damaged: "The download was damaged. Try again to download a fresh copy.",
  install: "Parakeet could not be installed. Check disk space and folder permissions, then try again.",
  permission: "Parakeet could not be saved. Check folder permissions, then try again.",
  interrupted: "Download interrupted. Check your connection and try again. Partial downloads resume when supported.",
  unavailable: "This build cannot download this model: it has no download address for it. Choose High quality.",
};

// The core's download failure as one of seven sentences; the first rule that matches wins.
export function download_error_text(error) {
  const text = String(error ?? "").toLowerCase();
  if (text.startsWith("this build cannot download")) return DOWNLOAD_ERRORS.unavailable;
  if (text.includes("cancelled")) return DOWNLOAD_ERRORS.cancelled;
  if (/space|disk full|os error 28|os error 112/.test(text)) return DOWNLOAD_ERRORS.space;
  if (/checksum|hash mismatch/.test(text)) return DOWNLOAD_ERRORS.damaged;
  if (/extract|unpack|archive|invalid tar/.test(text.replace(URL_PATTERN, ""))) return DOWNLOAD_ERRORS.install;
  if (/permission|access.*denied/.test(text)) return DOWNLOAD_ERRORS.permission;
  return DOWNLOAD_ERRORS.interrupted;
}

// ---- status

// When no speech model can be had: a build without any download address.
export const NO_DOWNLOAD_TEXT = "This build cannot download Parakeet: it has no download address.";

// `state`: { first (the first speech model or null), offer (`download_offer` of the
// speech models), downloading (the entry being downloaded or null), busy, cancelling,
// progress, error }.
export function model_status_sentence({ first, offer, downloading, busy, cancelling, progress, error }) {
  const percent = download_percent(progress);
  if (busy) {
    if (cancelling) return "Cancelling download…";
    if (percent === 100) return "Download received. Checking and installing Parakeet…";
    const name = downloading?.name || "Parakeet";
    if (percent === null) return `Downloading ${name}…`;
    return `Downloading ${name} · ${percent}% · ${size_text_mb(progress.downloaded)} of ${size_text_mb(progress.total)}`;
  }
  if (error) return error;
  if (first?.downloaded) return `Ready offline · ${first.name || "Parakeet"}. Transcription begins after Stop.`;
  if (first && offer) return `Parakeet speech model · ${size_text_mb(offer.size_bytes)} download. Downloads once, then transcribes offline.`;
  if (first) return NO_DOWNLOAD_TEXT;
  return "Parakeet is unavailable. Restart Tovalmie to try again.";
}

// The controls of one place that shows the status (Home, Settings, the setup dialog).
export function model_place_view(state) {
  const { first, offer, busy, cancelling, progress, error } = state;
  const ready = first?.downloaded === true;
  const percent = download_percent(progress);
  let label = "Download Parakeet";
  if (busy) label = "Downloading…";
  else if (error) label = "Try again";
  return {
    text: model_status_sentence(state),
    ready,
    buttonHidden: ready,
    buttonDisabled: !first || !offer || busy,
    buttonLabel: label,
    progressShown: busy && !cancelling,
    progressWidth: percent ?? 2,
    cancelShown: busy && percent !== 100,
    cancelDisabled: cancelling,
  };
}

// "Parakeet V3 · Medium" for the model in use, "Parakeet V3" without facts.
export function home_model_name(first) {
  const facts = model_facts(first?.id);
  return facts ? `Parakeet V3 · ${facts.qualityLabel.replace(/ quality$/, "")}` : "Parakeet V3";
}

export function sidebar_model_line(ready, busy) {
  if (ready) return "Parakeet V3 · on this computer";
  if (busy) return "Downloading Parakeet…";
  return "Parakeet not downloaded";
}

// ---- Settings model cards

// One card per speech model, Medium first: in use, facts, and the button (null when in
// use) with its label and style; `locked` while a download, a recording or processing runs.
export function model_cards(models, currentModel, locked) {
  const order = [MEDIUM_MODEL_ID, QUALITY_MODEL_ID];
  const sorted = [...(models ?? [])].sort((a, b) => order.indexOf(a.id) - order.indexOf(b.id));
  return sorted.map((model) => {
    const facts = model_facts(model.id);
    const inUse = model.id === currentModel && model.downloaded === true;
    const size = size_text(model.size_bytes);
    const blocked = download_blocked(model);
    let button = null;
    if (blocked) {
      button = { label: "Not available in this build", primary: false, disabled: true };
    } else if (!inUse) {
      button = model.downloaded
        ? { label: `Use ${(facts?.qualityLabel ?? model.name).toLowerCase()}`, primary: false, disabled: locked }
        : { label: size ? `Download and use · ${size}` : "Download and use", primary: true, disabled: locked };
    }
    return {
      id: model.id,
      title: facts?.qualityLabel ?? model.name,
      inUse,
      summary: blocked ? blocked_text(model) : facts?.summary ?? "",
      facts: [
        ["Download", size || "Size unknown"],
        ["RAM during transcription", facts?.ram ?? "—"],
        ["To start", START_CONDITION],
      ],
      button,
    };
  });
}

// ---- model information dialog

export function model_info_entries(speechModels, currentModel) {
  return (speechModels ?? []).map((model) => {
    const facts = model_facts(model.id);
    const current = model.id === currentModel;
    let state;
    if (current) state = "Current";
    else if (model.downloaded) state = "On this device";
    else state = size_text_mb(model.size_bytes) ? `${size_text_mb(model.size_bytes)} download` : "Download required";
    const rows = facts ? [
      ["Languages", facts.languages],
      ["Speed", facts.speed],
      ["RAM during transcription",
        `${facts.ram}. Measured backend use; varies by device and recording. The model unloads after processing.`],
      ["Startup memory check",
        `${START_CONDITION} Critical memory conditions still stop transcription after a one-time startup override.`],
      ["Best for", facts.bestFor],
    ] : [];
    return { id: model.id, current, title: facts?.qualityLabel ?? model.name, state, rows };
  });
}
