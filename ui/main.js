// The page's script: one module, no framework.

// ==== shell bridge, page-wide values, toasts, log forwarding ====

// ==== start-up, window controls, selectors ====

// ==== live transcript view and level meter ====

// ==== settings drawer and stored settings ====

// ==== speech-model manager ====

// ==== first-run guide, shortcuts, copy and export ====
