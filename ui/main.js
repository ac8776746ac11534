// The page's script: one module, no framework.

// ==== shell bridge, page-wide values, toasts, log forwarding ====

// ==== start-up, window controls, selectors ====

// ==== live transcript view and level meter ====

// ==== settings drawer and stored settings ====
const SETTINGS_STORAGE_KEY = "vael_universal_translator_settings";
// Read when the current key is absent; never written, so a downgrade still finds its own record.
const LEGACY_SETTINGS_STORAGE_KEY = "velmira_settings";

const DEFAULT_SETTINGS = Object.freeze({
  opacity: 90,
  blur: 32,
  theme: "dark",
  fontScale: "normal",
  alwaysOnTop: false,
});

const THEMES = Object.freeze({
  dark: { rgb: "14, 16, 22", accent: "#38bdf8", light: false },
  light: { rgb: "248, 250, 252", accent: "#2563eb", light: true },
  cyber_blue: { rgb: "10, 20, 38", accent: "#00f0ff", light: false },
  fresh_green: { rgb: "13, 29, 23", accent: "#10b981", light: false },
  soft_pink: { rgb: "34, 18, 28", accent: "#f472b6", light: false },
});

function loadStoredSettings() {
  let text = null;
  try {
    text = localStorage.getItem(SETTINGS_STORAGE_KEY);
    if (!text) text = localStorage.getItem(LEGACY_SETTINGS_STORAGE_KEY);
  } catch (e) {
    console.warn("settings storage unreadable:", e);
  }
  if (!text) return { ...DEFAULT_SETTINGS };
  try {
    const stored = JSON.parse(text);
    // Only an object is a record; anything else would spread characters or indices into it.
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) {
      console.warn("stored settings are not a record; defaults used");
      return { ...DEFAULT_SETTINGS };
    }
    const merged = { ...DEFAULT_SETTINGS, ...stored };
    if (!Object.prototype.hasOwnProperty.call(THEMES, merged.theme)) merged.theme = "dark";
    merged.alwaysOnTop = Boolean(merged.alwaysOnTop);
    return merged;
  } catch (e) {
    console.warn("stored settings are not valid JSON; defaults used:", e);
    return { ...DEFAULT_SETTINGS };
  }
}

function saveStoredSettings() {
  try {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(appSettings));
  } catch (e) {
    console.warn("settings could not be stored:", e);
  }
}

let appSettings = loadStoredSettings();
let isSettingsOpen = false;

function setRootVariable(name, value) {
  document.documentElement.style.setProperty(name, value);
}

function showOpacity(value) {
  setRootVariable("--bg-opacity", (value / 100).toFixed(2));
  const slider = document.getElementById("slider-opacity");
  if (slider) slider.value = value;
  const label = document.getElementById("val-opacity");
  if (label) label.textContent = `${value}%`;
}

function showBlur(value) {
  setRootVariable("--bg-blur", `${value}px`);
  const slider = document.getElementById("slider-blur");
  if (slider) slider.value = value;
  const label = document.getElementById("val-blur");
  if (label) label.textContent = `${value}px`;
}

function showAlwaysOnTopSwitch(isTop) {
  const toggle = document.getElementById("toggle-always-on-top");
  if (toggle) toggle.checked = isTop;
  const label = document.getElementById("val-always-on-top");
  if (label) label.textContent = isTop ? "已开启" : "已关闭";
}

function applySettings() {
  showOpacity(appSettings.opacity);
  showBlur(appSettings.blur);
  const theme = THEMES[appSettings.theme] || THEMES.dark;
  setRootVariable("--bg-rgb", theme.rgb);
  setRootVariable("--accent-color", theme.accent);
  document.body.classList.toggle("theme-light", theme.light);
  document.querySelectorAll(".theme-chip").forEach((chip) => {
    chip.classList.toggle("active", chip.dataset.theme === appSettings.theme);
  });
  document.body.classList.toggle("font-large", appSettings.fontScale === "large");
  document.querySelectorAll(".font-btn").forEach((btn) => {
    btn.classList.toggle("active", btn.dataset.scale === appSettings.fontScale);
  });
  showAlwaysOnTopSwitch(currentAlwaysOnTop);
}

function setPanelVisible(visible) {
  const panel = document.getElementById("settings-panel");
  if (!panel) return;
  isSettingsOpen = visible;
  if (visible) {
    panel.classList.remove("hidden");
    ensureModelSelectorInitialized();
    setWindowSize(780, 480);
  } else {
    panel.classList.add("hidden");
    setWindowSize(780, 300);
  }
}

function selectSettingsTab(button) {
  document.querySelectorAll(".settings-tab-btn").forEach((other) => {
    const selected = other === button;
    other.classList.toggle("active", selected);
    other.setAttribute("aria-selected", selected ? "true" : "false");
  });
  document.querySelectorAll(".settings-tab-content").forEach((content) => {
    const shown = content.id === button.dataset.tab;
    content.classList.toggle("hidden", !shown);
    content.classList.toggle("active", shown);
  });
}

function resetSettings() {
  appSettings = { ...DEFAULT_SETTINGS };
  applySettings();
  saveStoredSettings();
  setAlwaysOnTopState(false, true);
  showToast("✓ 已恢复默认外观设置", "success");
}

function openTranscriptsFolder() {
  if (!hasCommandApi()) return;
  invoke("open_transcripts_folder")
    .then(() => showToast("✓ 已打开记录文件夹", "success"))
    .catch((e) => showToast(`打开失败: ${errorText(e)}`, "error"));
}

function setupSettingsPanel() {
  const on = (id, type, handler) => {
    const el = document.getElementById(id);
    if (el) el.addEventListener(type, handler);
  };
  on("btn-settings", "click", () => setPanelVisible(!isSettingsOpen));
  on("btn-close-settings", "click", () => setPanelVisible(false));
  document.querySelectorAll(".settings-tab-btn").forEach((button) => {
    button.addEventListener("click", () => selectSettingsTab(button));
  });
  on("toggle-always-on-top", "change", (e) => setAlwaysOnTopState(e.target.checked, true));
  on("slider-opacity", "input", (e) => {
    appSettings.opacity = parseInt(e.target.value, 10);
    showOpacity(appSettings.opacity);
    saveStoredSettings();
  });
  on("slider-blur", "input", (e) => {
    appSettings.blur = parseInt(e.target.value, 10);
    showBlur(appSettings.blur);
    saveStoredSettings();
  });
  document.querySelectorAll(".theme-chip").forEach((chip) => {
    chip.addEventListener("click", () => {
      appSettings.theme = chip.dataset.theme;
      applySettings();
      saveStoredSettings();
    });
  });
  document.querySelectorAll(".font-btn").forEach((btn) => {
    btn.addEventListener("click", () => {
      appSettings.fontScale = btn.dataset.scale;
      applySettings();
      saveStoredSettings();
    });
  });
  on("btn-reset-settings", "click", resetSettings);
  on("btn-open-transcripts", "click", openTranscriptsFolder);
  on("btn-export-txt", "click", exportBilingualRecord);
  on("btn-export-diagnostics", "click", exportDiagnosticReport);
  applySettings();
}


// ==== speech-model manager ====
let isModelSwitching = false;
let modelSelectorInitialized = false;

function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#039;");
}

function modelShortName(model) {
  return String(model.name ?? "").split(" ")[0];
}

const BADGE_SPINNER = '<span class="badge-spinner"></span>';

function setCurrentModelLabel(text) {
  const label = document.getElementById("val-current-model");
  if (label) label.textContent = text;
}

function showModelStateBox(container, icon, title, desc, retryLabel) {
  container.innerHTML =
    '<div class="model-state-box">' +
    `<span class="model-state-icon">${icon}</span>` +
    `<span class="model-state-title">${title}</span>` +
    `<span class="model-state-desc">${escapeHtml(desc)}</span>` +
    `<button type="button" id="btn-retry-models" class="model-state-retry-btn">${retryLabel}</button>` +
    "</div>";
  container.querySelector("#btn-retry-models").addEventListener("click", () => refreshModels());
}

function buildModelCard(model) {
  const card = document.createElement("div");
  card.className = "model-card";
  if (model.is_current) card.classList.add("active");
  if (!model.exists) card.classList.add("need-download");
  card.dataset.modelId = model.id;
  const id = escapeHtml(model.id);
  let badge;
  if (model.is_current && model.exists) badge = "使用中";
  else if (model.exists) badge = `${escapeHtml(model.size_mb)}MB · 就绪`;
  else badge = `⬇️ 点击下载 (${escapeHtml(model.size_mb)}MB)`;
  card.innerHTML =
    '<div class="model-card-info">' +
    '<div class="model-card-name">' +
    `<span class="model-card-title-text" title="${escapeHtml(model.name)}">${escapeHtml(model.name)}</span>` +
    `<span class="model-badge" id="badge-model-${id}">${badge}</span>` +
    "</div>" +
    `<div class="model-card-desc" title="${escapeHtml(model.description)}">${escapeHtml(model.description)}</div>` +
    `<div class="model-progress-bar hidden" id="prog-bar-${id}">` +
    `<div class="model-progress-fill" id="prog-fill-${id}" style="width: 0%"></div>` +
    "</div>" +
    "</div>";
  const wasCurrent = Boolean(model.is_current);
  if (model.exists) card.addEventListener("click", () => switchToModel(model, card, wasCurrent));
  else card.addEventListener("click", () => downloadMissingModel(model, card));
  return card;
}

function showPreviewModelCard(container) {
  container.innerHTML =
    '<div class="model-card active">' +
    '<div class="model-card-info">' +
    '<div class="model-card-name"><span class="model-card-title-text" title="Whisper Small (推荐)">Whisper Small (推荐)</span>' +
    '<span class="model-badge">使用中</span></div>' +
    '<div class="model-card-desc" title="高准确率通用多语种识别">高准确率通用多语种识别</div>' +
    "</div></div>";
  setCurrentModelLabel("Small");
}

async function refreshModels() {
  const container = document.getElementById("model-options-list");
  if (!container) return;
  if (!hasCommandApi()) {
    showPreviewModelCard(container);
    return;
  }
  const skeletonCard =
    '<div class="model-skeleton-card">' +
    '<div class="skeleton-line title skeleton-shimmer"></div>' +
    '<div class="skeleton-line desc skeleton-shimmer"></div>' +
    "</div>";
  container.innerHTML = `<div class="model-skeleton-group">${skeletonCard}${skeletonCard}</div>`;
  let models;
  try {
    models = await invoke("get_available_models");
  } catch (e) {
    showModelStateBox(container, "⚠️", "获取模型列表失败", errorText(e), "↻ 重新重试");
    setCurrentModelLabel("获取失败");
    return;
  }
  if (!Array.isArray(models) || models.length === 0) {
    showModelStateBox(container, "📂", "未检测到语音模型", "请将 Whisper 模型文件放置在 models/ 目录", "↻ 重新扫描");
    setCurrentModelLabel("无可用模型");
    return;
  }
  container.innerHTML = "";
  for (const model of models) container.appendChild(buildModelCard(model));
  const current = models.find((m) => m.is_current && m.exists);
  if (current) setCurrentModelLabel(modelShortName(current));
}

async function switchToModel(model, card, wasCurrent) {
  if (isModelSwitching) {
    showToast("模型正在初始化中，请稍候...", "warning");
    return;
  }
  if (wasCurrent) {
    showToast("当前正在使用该模型", "info");
    return;
  }
  isModelSwitching = true;
  card.classList.add("switching-target");
  const badge = card.querySelector(".model-badge");
  if (badge) {
    badge.className = "model-badge loading";
    badge.innerHTML = `${BADGE_SPINNER} 载入中...`;
  }
  card.parentElement?.querySelectorAll(".model-card").forEach((other) => {
    if (other !== card) other.classList.add("switching-other");
  });
  const shortName = modelShortName(model);
  showToast(`正在切换至 ${shortName} 并初始化权重...`, "info", 3000);
  try {
    await invoke("set_asr_model", { modelName: model.id });
    showToast(`✓ 已成功切换至 ${shortName}`, "success");
  } catch (e) {
    showToast(`切换失败: ${errorText(e)}`, "error");
  }
  await refreshModels();
  isModelSwitching = false;
}

async function downloadMissingModel(model, card) {
  if (isModelSwitching) {
    showToast("正在下载或切换模型中，请稍候...", "warning");
    return;
  }
  isModelSwitching = true;
  card.classList.add("downloading");
  const badge = card.querySelector(".model-badge");
  if (badge) {
    badge.className = "model-badge loading";
    badge.innerHTML = `${BADGE_SPINNER} 准备下载...`;
  }
  card.querySelector(".model-progress-bar")?.classList.remove("hidden");
  showToast(`正在从国内高速镜像源下载 ${modelShortName(model)} (${model.size_mb}MB)...`, "info", 4000);
  try {
    const result = await invoke("download_model", { modelId: model.id });
    showToast(`✓ ${result}`, "success");
  } catch (e) {
    showToast(`下载失败: ${errorText(e)}`, "error", 4000);
  }
  await refreshModels();
  isModelSwitching = false;
}

function handleModelDownloadProgress(payload) {
  if (!payload || payload.model_id === undefined || payload.model_id === null) return;
  const id = payload.model_id;
  const badge = document.getElementById(`badge-model-${id}`);
  const bar = document.getElementById(`prog-bar-${id}`);
  const fill = document.getElementById(`prog-fill-${id}`);
  const percent = Number(payload.percent) || 0;
  const rounded = Math.round(percent);
  if (bar) bar.classList.remove("hidden");
  if (fill) fill.style.width = `${Math.min(100, Math.max(0, percent))}%`;
  const tip = document.getElementById("status-tip");
  if (payload.status === "downloading") {
    if (badge) {
      badge.className = "model-badge loading";
      const mb = ((Number(payload.downloaded_bytes) || 0) / 1048576).toFixed(1);
      badge.innerHTML = `${BADGE_SPINNER} ${rounded}% (${mb}MB)`;
    }
    if (tip) tip.textContent = `下载模型 ${rounded}%`;
  } else if (payload.status === "completed") {
    if (badge) {
      badge.className = "model-badge";
      badge.textContent = "已就绪";
    }
    if (bar) bar.classList.add("hidden");
    if (tip) tip.textContent = "实时聆听";
  }
}

function handleModelSwitched(payload) {
  console.log("model-switched", payload);
  refreshModels();
}

function handleTranslationModels(payload) {
  if (!payload) return;
  if (payload.status === "downloading") showToast(`⬇ ${payload.message}`, "info", 6000);
  else if (payload.status === "ready") showToast(`✓ ${payload.message}`, "success", 2500);
  else if (payload.status === "error") showToast(String(payload.message), "error", 4500);
}

async function setupModelSelector() {
  await refreshModels();
  if (!hasEventApi()) return;
  try {
    await SHELL_API.event.listen("model-switched", (event) => handleModelSwitched(event ? event.payload : undefined));
    await SHELL_API.event.listen("model-download-progress", (event) =>
      handleModelDownloadProgress(event ? event.payload : undefined),
    );
  } catch (e) {
    console.error("model event subscription failed:", e);
  }
}

function ensureModelSelectorInitialized() {
  if (modelSelectorInitialized) return;
  modelSelectorInitialized = true;
  setupModelSelector();
}


// ==== first-run guide, shortcuts, copy and export ====
const ONBOARDING_STORAGE_KEY = "vael_onboarding_completed";
const CHECK_MARK_HTML = '<span style="font-size: 12px; font-weight: bold; color: #38bdf8">✓</span>';
const RULE_EQUALS = "=".repeat(66);
const RULE_HYPHENS = "-".repeat(66);

let lastSelectedText = "";
let onboardingStep = 1;
let copyInProgress = false;
let clearFeedbackShown = false;

function showOnboardingStep(step) {
  onboardingStep = step;
  for (let i = 1; i <= 3; i++) {
    const content = document.getElementById(`onboarding-step-${i}`);
    if (content) {
      content.classList.toggle("hidden", i !== step);
      content.classList.toggle("active", i === step);
    }
  }
  document.querySelectorAll(".onboarding-dot").forEach((dot) => {
    dot.classList.toggle("active", Number(dot.dataset.step) === step);
  });
  const display = (id, shown) => {
    const el = document.getElementById(id);
    if (el) el.style.display = shown ? "inline-block" : "none";
  };
  display("btn-onboarding-prev", step >= 2);
  display("btn-onboarding-next", step < 3);
  display("btn-onboarding-finish", step === 3);
}

function finishOnboarding() {
  try {
    localStorage.setItem(ONBOARDING_STORAGE_KEY, "true");
  } catch (e) {
    console.warn("first-run guide state could not be stored:", e);
  }
  const modal = document.getElementById("onboarding-modal");
  if (modal) {
    modal.classList.add("hidden");
    modal.style.display = "none";
  }
  setTimeout(() => {
    enterTranslatorView();
    setupAudioListener();
  }, 25);
}

function setupOnboarding() {
  const modal = document.getElementById("onboarding-modal");
  if (!modal) return;
  const hw = document.getElementById("onboarding-hw-accel");
  if (hw) {
    hw.textContent = /mac/i.test(navigator.userAgent)
      ? "硬件加速已唤醒（Apple Silicon Metal / NEON 并行计算）"
      : "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）";
  }
  if (localStorage.getItem(ONBOARDING_STORAGE_KEY) !== "true") {
    modal.classList.remove("hidden");
    modal.style.display = "flex";
    setAlwaysOnTopState(false, false);
  }
  showOnboardingStep(1);
  const actions = {
    "btn-onboarding-skip": finishOnboarding,
    "btn-onboarding-finish": finishOnboarding,
    "btn-onboarding-next": () => showOnboardingStep(Math.min(3, onboardingStep + 1)),
    "btn-onboarding-prev": () => showOnboardingStep(Math.max(1, onboardingStep - 1)),
  };
  for (const [id, action] of Object.entries(actions)) {
    const button = document.getElementById(id);
    if (!button) continue;
    button.addEventListener("mousedown", (e) => e.stopPropagation());
    button.addEventListener("click", (e) => {
      e.preventDefault();
      e.stopPropagation();
      action();
    });
  }
}

function currentSelectionText() {
  const selection = window.getSelection();
  return selection ? selection.toString().trim() : "";
}

function rememberSelection() {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed) return;
  const text = selection.toString().trim();
  if (text) lastSelectedText = text;
}

// Remembered from the start, so a selection survives a click elsewhere.
document.addEventListener("selectionchange", rememberSelection);

function composeFullOriginalText() {
  const entries = fullOriginalHistory.length ? fullOriginalHistory : originalSentences;
  let text = entries.join("\n");
  if (currentInterimOriginalText) text += `\n${currentInterimOriginalText}`;
  return text.trim();
}

function composeFullTranslatedText() {
  const entries = fullTranslatedHistory.length ? fullTranslatedHistory : translatedSentences;
  return entries.join("\n").trim();
}

async function copyTextToClipboard(text) {
  if (!text) return false;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      console.warn("web view clipboard failed:", e);
    }
  }
  if (hasCommandApi()) {
    try {
      await invoke("copy_to_clipboard", { text });
      return true;
    } catch (e) {
      console.warn("copy_to_clipboard failed:", e);
    }
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "-9999px";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.focus();
    area.select();
    const copied = document.execCommand("copy");
    area.remove();
    if (copied) return true;
  } catch (e) {
    console.warn("copy command failed:", e);
  }
  return false;
}

function flashCheckMark(button, ms, done) {
  const saved = button.innerHTML;
  button.innerHTML = CHECK_MARK_HTML;
  setTimeout(() => {
    button.innerHTML = saved;
    done();
  }, ms);
}

async function copyFromButton(button) {
  if (copyInProgress) return;
  const selected = currentSelectionText() || lastSelectedText;
  let text = selected;
  if (!text) {
    const heard = composeFullOriginalText();
    const translated = composeFullTranslatedText();
    if (!heard && !translated) {
      showToast("暂无文本记录可复制", "info");
      return;
    }
    text = `【听到的外语】\n${heard}\n\n【翻译的中文】\n${translated}\n`;
  }
  copyInProgress = true;
  if (!(await copyTextToClipboard(text))) {
    showToast("复制失败，请重试", "error");
    copyInProgress = false;
    return;
  }
  flashCheckMark(button, 1200, () => {
    copyInProgress = false;
  });
  if (selected) {
    showToast("✓ 已复制选中文字到剪贴板", "success");
    lastSelectedText = "";
  } else {
    showToast("✓ 全部双语记录已复制到剪贴板", "success");
  }
}

function clearStreams(button) {
  if (clearFeedbackShown) return;
  if (originalSentences.length === 0 && !currentInterimOriginalText && translatedSentences.length === 0) {
    showToast("记录当前已为空", "info");
    return;
  }
  sentences.length = 0;
  fullOriginalHistory.length = 0;
  fullTranslatedHistory.length = 0;
  originalSentences.length = 0;
  translatedSentences.length = 0;
  currentInterimOriginalText = "";
  renderStreams();
  clearFeedbackShown = true;
  flashCheckMark(button, 1000, () => {
    clearFeedbackShown = false;
  });
  showToast("✓ 对话与翻译记录已清空", "success");
}

function setupStreamTools() {
  const copyButton = document.getElementById("btn-copy");
  if (copyButton) {
    copyButton.addEventListener("mousedown", (e) => {
      e.preventDefault();
      rememberSelection();
    });
    copyButton.addEventListener("click", () => copyFromButton(copyButton));
  }
  const clearButton = document.getElementById("btn-clear");
  if (clearButton) clearButton.addEventListener("click", () => clearStreams(clearButton));
}

function isTextEntryTarget(target) {
  if (!target || !target.tagName) return false;
  return ["INPUT", "TEXTAREA", "SELECT"].includes(target.tagName) || target.isContentEditable;
}

function handleShortcutKey(e) {
  const command = e.ctrlKey || e.metaKey;
  const isC = e.key === "c" || e.key === "C";
  if (e.key === "Escape") {
    if (isSettingsOpen) {
      document.getElementById("btn-close-settings")?.click();
      e.preventDefault();
      return;
    }
  }
  if (command && e.shiftKey && isC) {
    e.preventDefault();
    document.getElementById("btn-copy")?.click();
    return;
  }
  if (command && !e.shiftKey && isC) {
    const text = currentSelectionText() || lastSelectedText;
    if (text) {
      copyTextToClipboard(text).then((ok) => {
        if (!ok) return;
        showToast("✓ 已复制选中文字", "success");
        lastSelectedText = "";
      });
    }
  }
  if (e.key === " " || e.code === "Space") {
    if (isTextEntryTarget(e.target)) return;
    e.preventDefault();
    document.getElementById("btn-pause")?.click();
  }
}

function setupKeyboardShortcuts() {
  window.addEventListener("keydown", handleShortcutKey);
}

function downloadFile(fileName, content, type) {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  setTimeout(() => {
    link.remove();
    URL.revokeObjectURL(url);
  }, 200);
}

function currentModelText(fallback) {
  const text = document.getElementById("val-current-model")?.textContent || "";
  return text || fallback;
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

function exportBilingualRecord() {
  const heard = composeFullOriginalText();
  const translated = composeFullTranslatedText();
  if (!heard && !translated) {
    showToast("当前会话暂无文本记录可导出", "info");
    return;
  }
  const now = new Date();
  const iso = now.toISOString();
  const headingTime = iso.slice(0, 19).replace("T", " ");
  const stamp =
    `${iso.slice(0, 4)}${iso.slice(5, 7)}${iso.slice(8, 10)}_` +
    `${twoDigits(now.getHours())}${twoDigits(now.getMinutes())}${twoDigits(now.getSeconds())}`;
  const lines = [
    RULE_EQUALS,
    "Vael-translator · 离线端侧实时同传会议纪要",
    `记录生成时间: ${headingTime}`,
    `识别模型: ${currentModelText("Whisper")}`,
    RULE_EQUALS,
    "",
    "【听到的外语实录全文】",
    RULE_HYPHENS,
    heard || "(无语音输入记录)",
    "",
    RULE_HYPHENS,
    "【中文翻译实时对照全文】",
    RULE_HYPHENS,
    translated || "(无翻译输出记录)",
    "",
    RULE_EQUALS,
    "—— 100% 离线端侧神经网络驱动 · 保护商业隐私与数据安全 ——",
  ];
  downloadFile(`Vael_Meeting_Transcript_${stamp}.txt`, lines.join("\n"), "text/plain;charset=utf-8");
  showToast("✓ 双语会议纪要 (.txt) 已成功导出", "success");
}

function totalLength(entries) {
  return entries.reduce((sum, entry) => sum + String(entry).length, 0);
}

function exportDiagnosticReport() {
  const lines = [
    RULE_EQUALS,
    "Vael-translator · 商业技术诊断与环境报告",
    `生成时间: ${new Date().toISOString()}`,
    RULE_EQUALS,
    "产品版本: v0.5.1",
    `当前视图模式: ${currentViewMode}`,
    `当前 ASR 模型: ${currentModelText("Unknown")}`,
    `屏幕尺寸与 DPR: ${window.innerWidth}x${window.innerHeight} @ ${window.devicePixelRatio}x`,
    `User Agent: ${navigator.userAgent}`,
    `系统时区: ${Intl.DateTimeFormat().resolvedOptions().timeZone}`,
    "",
    "【用户配置项 (LocalStorage Settings)】",
    JSON.stringify(appSettings, null, 2),
    "",
    "【音视频与网络运行状态】",
    `- Audio Listener Init: ${Boolean(audioListenerInitialized)}`,
    `- Is Paused: ${Boolean(isPausedState)}`,
    `- Source Text Length: ${totalLength(fullOriginalHistory)} chars`,
    `- Translated Text Length: ${totalLength(fullTranslatedHistory)} chars`,
    RULE_EQUALS,
    "请将此报告随附发送至技术支持邮箱或工单系统，以便技术人员快速排查。",
  ];
  downloadFile("Vael_Diagnostic_Report.txt", lines.join("\n"), "text/plain;charset=utf-8");
  showToast("✓ 技术诊断日志报告已导出", "success");
}

