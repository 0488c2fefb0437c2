// Stands in for the page until it is built: asks the core for its settings and says
// whether that worked.
import { invoke } from "/assets/bridge.js";

const status = document.getElementById("status");
invoke("get_settings")
  .then((settings) => {
    status.textContent = `Connected. Speech model: ${settings.model}`;
  })
  .catch((error) => {
    status.textContent = `The core did not give its settings: ${error}`;
  });
