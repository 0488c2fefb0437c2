// Served from the page's own origin, so the policy lets it run.
window.moduleScriptRan = true;
