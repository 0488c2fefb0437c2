// The page's entry: the theme before anything shows, then the parts of the page, then
// start-up. A new part of the page is imported here and added to the list.
import * as activity from "./activity.js";
import { wire_focus } from "./focus.js";
import { apply_stored_theme, start_ui, use_areas } from "./frame.js";
import * as actions from "./actions.js";
import * as meetings from "./meetings.js";
import * as notes from "./notes.js";
import * as onboarding from "./onboarding.js";
import * as model from "./model.js";
import * as recording from "./recording.js";
import * as settings from "./settings.js";
import * as shortcuts from "./shortcuts.js";
import * as transcript from "./transcript.js";

apply_stored_theme();
wire_focus();
use_areas([recording, meetings, transcript, actions, model, settings, activity, notes, onboarding, shortcuts]);
start_ui();
