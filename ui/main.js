// The page's script: one module, no framework.

// ==== shell bridge, page-wide values, toasts, log forwarding ====
// The shell injects its frozen API object before any page script runs; a page
// opened outside the shell has none, and then every command and subscription
// is skipped.
const SHELL_API = window.__VELMIRA__;

function hasCommandApi() {
  return !!(SHELL_API && SHELL_API.core && typeof SHELL_API.core.invoke === 'function');
}

function hasEventApi() {
  return !!(SHELL_API && SHELL_API.event && typeof SHELL_API.event.listen === 'function');
}

// Calls a back-end command; resolves with its JSON result, rejects with its
// error text.
function invoke(cmd, args = {}) {
  if (!hasCommandApi()) return Promise.reject(new Error('shell command API unavailable'));
  return SHELL_API.core.invoke(cmd, args);
}

// Fire-and-forget command whose failure only goes to the console.
function invokeQuietly(cmd, args = {}) {
  if (!hasCommandApi()) return;
  invoke(cmd, args).catch((err) => console.error(`${cmd} failed:`, err));
}

// Subscribes to a back-end event; the handler gets the event's payload.
// Resolves with the unlisten function.
function listenEvent(name, handler) {
  return SHELL_API.event.listen(name, (event) => handler(event ? event.payload : undefined));
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

let currentWinWidth = 560;
let currentWinHeight = 460;
let currentAlwaysOnTop = false;
let isPausedState = false;
let currentViewMode = 'translator';
let audioListenerInitialized = false;
let toastTimer = null;

// Short labels for the two tags; matched exactly. No prototype, so a code such
// as "constructor" finds nothing.
const LANG_SHORT = Object.freeze(Object.assign(Object.create(null), {
  auto: '自',
  en: '英', eng: '英', eng_Latn: '英',
  zh: '中', cmn: '中', zho: '中', 'zh-CN': '中', zho_Hans: '中',
  es: '西', spa: '西', spa_Latn: '西',
  ja: '日', jpn: '日', jpn_Jpan: '日',
  ko: '韩', kor: '韩', kor_Hang: '韩',
  fr: '法', fra: '法', fra_Latn: '法',
  de: '德', deu: '德', deu_Latn: '德',
  ru: '俄', rus: '俄', rus_Cyrl: '俄',
  ar: '阿', arb: '阿',
  pt: '葡', por: '葡',
  it: '意', ita: '意',
  th: '泰', tha: '泰',
  vi: '越', vie: '越',
  yue: '粤',
  id: '印尼', ind: '印尼',
  ms: '马',
  hi: '印',
  tr: '土',
  nl: '荷',
  pl: '波',
  uk: '乌',
  sv: '瑞',
  el: '希',
  cs: '捷',
  ro: '罗',
  hu: '匈',
  da: '丹',
  fi: '芬',
  no: '挪',
  he: '犹',
  tl: '菲', fil: '菲',
}));

function langShort(code) {
  return typeof code === 'string' ? LANG_SHORT[code] : undefined;
}

function setTagText(id, text) {
  const el = document.getElementById(id);
  if (el && el.textContent !== text) el.textContent = text;
}

const TOAST_ICONS = { success: '✓', error: '✕', warning: '⚠️' };

function showToast(message, type = 'info', duration = 2000) {
  const toast = document.getElementById('toast-notice');
  const text = document.getElementById('toast-text');
  if (!toast || !text) return;
  if (toastTimer !== null) {
    clearTimeout(toastTimer);
    toastTimer = null;
  }
  const icon = document.getElementById('toast-icon');
  if (icon) {
    icon.textContent = TOAST_ICONS[type] || '✦';
    icon.className = `toast-icon toast-icon-${type}`;
  }
  text.textContent = String(message);
  toast.className = `toast-notice toast-${type}`;
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.classList.add('hidden');
  }, duration);
}

function uiLog(msg) {
  try {
    if (hasCommandApi()) invoke('frontend_log', { msg: String(msg) }).catch(() => {});
  } catch (_) {
    // Logging must never break the page.
  }
}

window.addEventListener('error', (event) => {
  uiLog(`page script error: ${event.message} @${event.filename}:${event.lineno}`);
});
window.addEventListener('unhandledrejection', (event) => {
  uiLog(`page unhandled promise rejection: ${errorText(event.reason)}`);
});


// ==== start-up, window controls, selectors ====
function readStored(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    console.warn('storage read failed:', key, err);
    return null;
  }
}

document.addEventListener('DOMContentLoaded', () => {
  setupWindowDragging();
  setupWindowControls();
  setupLanguageSelectors();
  setupStreamTools();
  setupStreamFollowing();
  setupSettingsPanel();
  setupKeyboardShortcuts();
  setupOnboarding();
  enterTranslatorView();
  setupAudioListener();
});

const CONTROL_SELECTORS = [
  'button', 'input', 'select', 'option', 'a', 'kbd', 'textarea',
  '.lang-dropdown', '.tool-btn', '.win-btn', '.status-pause-btn', '.onboarding-close-btn',
  '.settings-panel', '.settings-panel *', '.onboarding-actions', '.onboarding-actions *',
  '.onboarding-btn-primary', '.onboarding-btn-secondary', '.toggle-switch', '.toggle-slider',
].join(', ');

// A press on a control stops at the control, so it never reaches the shell's
// drag handling on the document.
function setupWindowDragging() {
  for (const el of document.querySelectorAll(CONTROL_SELECTORS)) {
    el.addEventListener('mousedown', (event) => event.stopPropagation());
  }
}

let pauseBusy = false;

function setupWindowControls() {
  const close = document.getElementById('btn-close');
  if (close) close.addEventListener('click', () => invokeQuietly('close_app'));
  const min = document.getElementById('btn-min');
  if (min) min.addEventListener('click', () => invokeQuietly('minimize_window'));
  const pin = document.getElementById('btn-pin-trans');
  if (pin) {
    pin.addEventListener('click', (event) => {
      event.stopPropagation();
      setAlwaysOnTopState(!currentAlwaysOnTop, true);
    });
  }
  const pause = document.getElementById('btn-pause');
  if (pause) pause.addEventListener('click', onPausePressed);
}

function onPausePressed() {
  if (pauseBusy) return;
  pauseBusy = true;
  const settle = () => setTimeout(() => { pauseBusy = false; }, 250);
  if (!hasCommandApi()) {
    applyPausedState(!isPausedState);
    settle();
    return;
  }
  invoke('toggle_pause')
    .then((paused) => applyPausedState(!!paused))
    .catch((err) => showToast(`操作失败: ${errorText(err)}`, 'error'))
    .finally(settle);
}

function applyPausedState(paused) {
  isPausedState = paused;
  applyPauseLook(paused);
  // Paused, the meter draws its still look once more and then sleeps.
  wakeVisualizer();
  if (paused) showToast('已暂停语音捕获', 'warning');
  else showToast('已恢复实时同传', 'success');
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function applyPauseLook(paused) {
  const btn = document.getElementById('btn-pause');
  const dot = document.getElementById('pulse-dot');
  const tip = document.getElementById('status-tip');
  const svg = document.getElementById('pause-svg');
  if (btn) {
    btn.classList.toggle('paused', paused);
    btn.title = paused ? '已暂停（点击恢复聆听）' : '暂停聆听';
  }
  if (dot) dot.classList.toggle('paused', paused);
  if (tip) tip.textContent = paused ? '已暂停' : '实时聆听';
  if (paused) {
    targetVolume = 0;
    currentVolume = 0;
  }
  if (svg) {
    let shape;
    if (paused) {
      shape = document.createElementNS(SVG_NS, 'polygon');
      shape.setAttribute('points', '4.5,3 12.5,8 4.5,13');
      shape.setAttribute('fill', 'currentColor');
    } else {
      shape = document.createElementNS(SVG_NS, 'path');
      shape.setAttribute('d', 'M4.5 3.5v9M11.5 3.5v9');
      shape.setAttribute('fill', 'none');
      shape.setAttribute('stroke', 'currentColor');
      shape.setAttribute('stroke-width', '2.2');
      shape.setAttribute('stroke-linecap', 'round');
    }
    svg.replaceChildren(shape);
  }
}

function heardTagText(code) {
  if (code === 'auto') return '听·自';
  return `听·${langShort(code) || String(code).toUpperCase()}`;
}

function targetTagText(code) {
  return `译·${langShort(code) || '中'}`;
}

function asrLanguageArg(code) {
  return code === 'auto' ? null : code;
}

const AUDIO_SOURCE_TOASTS = {
  auto: '已切换至自动模式（同时捕获麦克风人声与电脑声音）',
  system: '已切换至仅电脑声音截取（视频/网课/会议）',
};

function setupLanguageSelectors() {
  const sourceSelect = document.getElementById('audio-source-select');
  const srcSelect = document.getElementById('src-lang-select');
  const tgtSelect = document.getElementById('tgt-lang-select');

  const source = readStored('vael_audio_source') || 'auto';
  let src = readStored('vael_src_lang') || 'auto';
  // The page never starts on Japanese.
  if (src === 'ja') {
    src = 'auto';
    window.localStorage.setItem('vael_src_lang', 'auto');
  }
  const tgt = readStored('vael_tgt_lang') || 'zh-CN';

  if (sourceSelect) {
    sourceSelect.value = source;
    sourceSelect.addEventListener('change', () => {
      const value = sourceSelect.value;
      window.localStorage.setItem('vael_audio_source', value);
      if (!hasCommandApi()) return;
      invoke('set_audio_source_cmd', { source: value })
        .then(() => showToast(AUDIO_SOURCE_TOASTS[value] || '已切换至仅麦克风说话输入', 'info'))
        .catch((err) => console.error('set_audio_source_cmd failed:', err));
    });
  }
  if (srcSelect) {
    srcSelect.value = src;
    srcSelect.addEventListener('change', () => {
      const value = srcSelect.value;
      window.localStorage.setItem('vael_src_lang', value);
      setTagText('original-tag', heardTagText(value));
      invokeQuietly('set_asr_language', { language: asrLanguageArg(value) });
    });
  }
  setTagText('original-tag', heardTagText(src));
  if (tgtSelect) {
    tgtSelect.value = tgt;
    tgtSelect.addEventListener('change', () => {
      const value = tgtSelect.value;
      window.localStorage.setItem('vael_tgt_lang', value);
      setTagText('translated-tag', targetTagText(value));
      invokeQuietly('set_target_language', { language: value });
    });
  }
  setTagText('translated-tag', targetTagText(tgt));

  invokeQuietly('set_asr_language', { language: asrLanguageArg(src) });
  invokeQuietly('set_target_language', { language: tgt });
  invokeQuietly('set_audio_source_cmd', { source });
}

function setWindowSize(width, height) {
  if (width === currentWinWidth && height === currentWinHeight) return;
  currentWinWidth = width;
  currentWinHeight = height;
  setTimeout(() => invokeQuietly('resize_window', { width, height }), 40);
}

function setAlwaysOnTopState(isTop, showNotice) {
  const on = !!isTop;
  const changed = on !== currentAlwaysOnTop;
  currentAlwaysOnTop = on;
  appSettings.alwaysOnTop = on;
  saveStoredSettings();

  const toggle = document.getElementById('toggle-always-on-top');
  if (toggle) toggle.checked = on;
  const value = document.getElementById('val-always-on-top');
  if (value) value.textContent = on ? '已开启' : '已关闭';
  const pin = document.getElementById('btn-pin-trans');
  if (pin) {
    pin.title = on ? '窗口已置顶（点击取消置顶）' : '窗口未置顶（点击开启置顶）';
    pin.classList.toggle('active', on);
  }

  if (!changed) return;
  setTimeout(() => {
    if (!hasCommandApi()) return;
    invoke('set_always_on_top', { alwaysOnTop: on })
      .then(() => {
        if (showNotice) showToast(on ? '✓ 窗口已开启始终置顶' : '已取消窗口置顶', 'info');
      })
      .catch((err) => console.error('set_always_on_top failed:', err));
  }, 40);
}

function enterTranslatorView() {
  currentViewMode = 'translator';
  const view = document.getElementById('view-translator');
  if (view) view.classList.remove('hidden');
  setWindowSize(780, 300);
  setAlwaysOnTopState(!!appSettings.alwaysOnTop, false);
  ensureVisualizerStarted();
  // Sets up the model list, whose event subscriptions are sent before the
  // check below: the back end takes them first, so no progress or failure of
  // the automatic download the check starts can reach the page unheard.
  ensureModelSelectorInitialized();
  if (!hasCommandApi()) return;
  invoke('start_audio_capture').catch((err) => console.error('start_audio_capture failed:', err));
  const watch = { model: null, failed: new Set() };
  firstDownload = watch;
  invoke('check_and_auto_download_model')
    .then((status) => {
      if (!status || status.auto_downloading !== true) {
        if (firstDownload === watch) firstDownload = null;
        return;
      }
      const model = String(status.current_model_id || 'base');
      // A download that failed at once may have been reported before this answer.
      if (watch.failed.has(model)) {
        if (firstDownload === watch) firstDownload = null;
        showFirstDownloadFailed();
        return;
      }
      watch.model = model;
      showToast('✦ 首次使用：正在为您自动下载端侧离线语音模型...', 'info', 6000);
      const tip = document.getElementById('status-tip');
      if (tip) tip.textContent = '下载模型中...';
    })
    .catch((err) => console.error('check_and_auto_download_model failed:', err));
}

async function setupAudioListener() {
  if (audioListenerInitialized) return;
  if (!hasEventApi()) {
    console.warn('no shell event API: live events are not subscribed');
    return;
  }
  audioListenerInitialized = true;
  const subscriptions = [
    ['mic-volume', handleMicVolume],
    ['transcription', handleTranscription],
    ['translation-models', handleTranslationModels],
    ['translation-result', handleTranslationResult],
    ['translation-error', handleTranslationError],
  ];
  try {
    for (const [name, handler] of subscriptions) {
      await listenEvent(name, handler);
    }
  } catch (err) {
    console.error('event subscription failed:', err);
  }
}


// ==== live transcript view and level meter ====
const TRANSLATION_FAILED_TEXT = '（翻译暂不可用）';
const PENDING_MARK = '…';
// Finished sentences are grouped into blocks of this many: a change lays out
// only the open block, so its cost does not grow with the transcript.
const STREAM_CHUNK_SIZE = 50;
const STREAM_GROUP_SIZE = 20;
// A sealed group of blocks this far from its box's view gives up its
// sentences' elements and keeps only its height; it is built again from the
// sentences before the reader scrolls it into view.
const STREAM_REST_MARGIN = '1500px 0px';

let sentences = [];
let currentInterimOriginalText = '';
let fullOriginalHistory = [];
let fullTranslatedHistory = [];
let originalSentences = [];
let translatedSentences = [];
let streamDom = newStreamCache(true);
// Lookup and bookkeeping beside the stream state, so that an event costs the
// same with ten sentences or ten thousand: the position of each sentence by
// id, the sentences whose translation changed since the derived lists were
// last brought up to date (with the sentences those lists hold translations
// of, in the same order), and the rows to draw again.
let sentenceIndex = new Map();
let translatedOwners = [];
let derivedStale = new Set();
let dirtyRows = new Set();

let targetVolume = 0;
let currentVolume = 0;

function newStreamCache(empty) {
  return {
    rows: new Map(),
    interimEl: null,
    empty,
    // The row last drawn as the latest sentence, or null.
    latestRow: null,
    // The open block of each box, how many sentences it holds, and the open
    // group of blocks around it with its count of blocks.
    origChunk: null,
    transChunk: null,
    chunkFill: 0,
    origGroup: null,
    transGroup: null,
    groupFill: 0,
    // Sealed blocks whose look may have to change, looked at once the rows
    // of a change are drawn.
    blocksToSettle: new Set(),
    // The blocks of each group, the rows of each block with the box it is
    // in, and for each box the watcher that puts far groups to rest.
    groupBlocks: new Map(),
    blockRows: new Map(),
    restWatchers: new Map(),
  };
}

function dropStreamCache() {
  for (const watcher of streamDom.restWatchers.values()) watcher.disconnect();
}

// The clear button empties the lists in place; the bookkeeping follows here.
function syncSentenceIndex() {
  if (sentenceIndex.size <= sentences.length) return;
  sentenceIndex = new Map();
  translatedOwners = [];
  derivedStale = new Set();
  dirtyRows = new Set();
}

function appendSentence(sentence) {
  sentenceIndex.set(sentence.id, sentences.length);
  sentences.push(sentence);
  originalSentences.push(sentence.orig);
}

function markTranslationChanged(sentence) {
  derivedStale.add(sentence);
  dirtyRows.add(sentence.id);
}

// Brings the derived lists up to date with the translations that changed
// since the last time, each in its place in sentence order. Translations
// land on recent sentences, so the walk back from the end stays short.
function rebuildDerivedLists() {
  for (const sentence of derivedStale) {
    if (sentence.trans === null) continue;
    const at = sentenceIndex.get(sentence.id);
    let k = translatedOwners.length;
    while (k > 0 && sentenceIndex.get(translatedOwners[k - 1].id) > at) k -= 1;
    if (k > 0 && translatedOwners[k - 1] === sentence) {
      translatedSentences[k - 1] = sentence.trans;
    } else {
      translatedOwners.splice(k, 0, sentence);
      translatedSentences.splice(k, 0, sentence.trans);
    }
  }
  derivedStale.clear();
}

function findSentence(id) {
  syncSentenceIndex();
  const at = sentenceIndex.get(id);
  return at === undefined ? null : sentences[at];
}

function trimmedText(value) {
  return value === undefined || value === null ? '' : String(value).trim();
}

function handleTranscription(payload) {
  if (isPausedState || !payload) return;
  const text = trimmedText(payload.text);
  if (text) {
    const code = payload.language === undefined || payload.language === null ? 'auto' : payload.language;
    setTagText('original-tag', `听·${langShort(code) || code}`);
  }
  if (payload.is_final === false) {
    if (!text) return;
    currentInterimOriginalText = text;
    renderStreams();
    return;
  }
  commitSentence(payload.id, text);
}

function commitSentence(id, text) {
  const orig = trimmedText(text);
  currentInterimOriginalText = '';
  if (!orig) {
    renderStreams();
    return;
  }
  if (findSentence(id)) return;
  appendSentence({ id, orig, trans: null });
  fullOriginalHistory.push(orig);
  rebuildDerivedLists();
  renderStreams();
}

function handleTranslationResult(payload) {
  if (isPausedState || !payload) return;
  if (payload.tgt_lang) {
    setTagText('translated-tag', `译·${langShort(payload.tgt_lang) || payload.tgt_lang}`);
  }
  applyTranslation(payload.id, payload.translated);
}

function applyTranslation(id, translated) {
  const sentence = findSentence(id);
  const text = trimmedText(translated);
  if (!sentence || !text) return;
  sentence.trans = text;
  markTranslationChanged(sentence);
  fullTranslatedHistory.push(text);
  rebuildDerivedLists();
  renderStreams();
}

function handleTranslationError(payload) {
  if (isPausedState) return;
  console.warn('translation failed:', payload);
  const sentence = payload ? findSentence(payload.id) : null;
  if (sentence && sentence.trans === null) {
    sentence.trans = TRANSLATION_FAILED_TEXT;
    markTranslationChanged(sentence);
  }
  renderStreams();
  const message = payload && typeof payload.error === 'string' ? payload.error : '翻译网络服务暂不可达';
  showToast(message, 'error', 3500);
}

function isNearBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 40;
}

// Whether each box follows new text, and where the page itself last put its
// view. Only the reader's own scrolling changes the first: a resize (the
// drawer opening or closing, the window resized) moves the bottom away from
// the view without the reader leaving it.
const streamFollowing = new Map();

function follows(box) {
  const state = streamFollowing.get(box);
  return state ? state.follows : isNearBottom(box);
}

// The boxes scroll smoothly for the reader, but the view jumps to the bottom:
// a box still gliding there when the next sentence arrives would look like a
// reader who has scrolled back, and would stop following.
function scrollToBottom(box) {
  box.scrollTo({ top: box.scrollHeight, behavior: 'instant' });
  const state = streamFollowing.get(box);
  if (state) state.ownTop = box.scrollTop;
}

function setupStreamFollowing() {
  const boxes = ['orig-stream-text', 'trans-stream-text'].map((id) => document.getElementById(id)).filter(Boolean);
  for (const box of boxes) {
    const state = { follows: true, ownTop: null };
    streamFollowing.set(box, state);
    // Wheel, keys, a selection drag and the browser's own clamping all end
    // in a scroll event; the page's own jump is known by where it landed.
    box.addEventListener('scroll', () => {
      if (state.follows && box.scrollTop === state.ownTop) return;
      state.follows = isNearBottom(box);
    }, { passive: true });
  }
  if (typeof ResizeObserver !== 'function') return;
  const observer = new ResizeObserver(() => {
    for (const [box, state] of streamFollowing) if (state.follows) scrollToBottom(box);
  });
  for (const box of boxes) observer.observe(box);
}

function makePlaceholder(id, text) {
  const span = document.createElement('span');
  span.id = id;
  span.className = 'stream-placeholder';
  span.textContent = text;
  return span;
}

function makeBlock(className) {
  const block = document.createElement('div');
  block.className = className;
  return block;
}

// Seals the full open blocks and opens new ones; the live line moves along
// later, when it is placed at the end of the heard text. Blocks sit in groups,
// so that no container holds more than a few dozen blocks: layout walks every
// child of a container that changes.
function openNewChunks(origBox, transBox) {
  const dom = streamDom;
  // The live line goes on to the new block; it is no part of the sealed one.
  if (dom.interimEl && dom.interimEl.parentNode === dom.origChunk) dom.interimEl.remove();
  sealBlocks(dom.origChunk, dom.transChunk);
  if (!dom.origGroup || dom.groupFill >= STREAM_GROUP_SIZE) {
    sealBlocks(dom.origGroup, dom.transGroup);
    dom.origGroup = origBox.appendChild(makeBlock('stream-group'));
    dom.transGroup = transBox.appendChild(makeBlock('stream-group'));
    dom.groupFill = 0;
  }
  dom.origChunk = dom.origGroup.appendChild(makeBlock('stream-chunk'));
  dom.transChunk = dom.transGroup.appendChild(makeBlock('stream-chunk'));
  for (const [group, block, side] of [[dom.origGroup, dom.origChunk, 'orig'], [dom.transGroup, dom.transChunk, 'trans']]) {
    if (!dom.groupBlocks.has(group)) dom.groupBlocks.set(group, []);
    dom.groupBlocks.get(group).push(block);
    dom.blockRows.set(block, { side, rows: [] });
  }
  dom.chunkFill = 0;
  dom.groupFill += 1;
}

// A sealed block is no longer drawn while off screen and takes the size it
// is given here, measured while its text is still laid out: a block filled
// while the window was hidden was never drawn, so the engine remembers no
// size for it, or one from before it was full. Once drawn again the engine
// keeps its size up to date itself.
function sealBlocks(...blocks) {
  const present = blocks.filter(Boolean);
  keepMeasuredHeights(present.filter((block) => block.classList.contains('stream-chunk')));
  present.forEach((block) => {
    block.classList.add('sealed');
    if (block.classList.contains('stream-chunk')) streamDom.blocksToSettle.add(block);
    else watchForRest(block);
  });
}

// All measured first, then all written: a write between two reads would make
// the engine lay the box out again for each.
function keepMeasuredHeights(blocks) {
  const heights = blocks.map((block) => block.getBoundingClientRect().height);
  blocks.forEach((block, i) => {
    block.style.containIntrinsicSize = `auto ${heights[i]}px`;
  });
}

function watchForRest(group) {
  if (typeof IntersectionObserver !== 'function') return;
  const box = group.parentNode;
  let watcher = streamDom.restWatchers.get(box);
  if (!watcher) {
    watcher = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (entry.isIntersecting) wakeGroup(entry.target);
        else restGroup(entry.target);
      }
    }, { root: box, rootMargin: STREAM_REST_MARGIN });
    streamDom.restWatchers.set(box, watcher);
  }
  watcher.observe(group);
}

// The group keeps its height and its empty blocks theirs, so nothing in the
// box moves; a group holding the reader's selection stays as it is.
function restGroup(group) {
  if (group.classList.contains('resting')) return;
  const selection = window.getSelection();
  if (selection && selection.rangeCount > 0 && selection.getRangeAt(0).intersectsNode(group)) return;
  const blocks = streamDom.groupBlocks.get(group) || [];
  const height = group.getBoundingClientRect().height;
  keepMeasuredHeights(blocks);
  blocks.forEach((block) => {
    const { side, rows } = streamDom.blockRows.get(block);
    for (const row of rows) forgetRowSide(row, side);
    block.replaceChildren();
  });
  group.style.height = `${height}px`;
  group.replaceChildren();
  group.classList.add('resting');
}

function wakeGroup(group) {
  if (!group.classList.contains('resting')) return;
  const blocks = streamDom.groupBlocks.get(group) || [];
  for (const block of blocks) {
    const { side, rows } = streamDom.blockRows.get(block);
    for (const row of rows) {
      const el = document.createElement('span');
      if (side === 'orig') {
        el.textContent = row.sentence.orig;
        row.origEl = el;
      } else {
        row.transEl = el;
      }
      drawRow(row, false);
      block.append(el, ' ');
    }
    streamDom.blocksToSettle.add(block);
  }
  settleBlocks();
  group.replaceChildren(...blocks);
  group.style.height = '';
  group.classList.remove('resting');
}

function forgetRowSide(row, side) {
  if (side === 'orig') {
    row.origEl = null;
    row.origClass = null;
  } else {
    row.transEl = null;
    row.transClass = null;
    row.transText = null;
  }
}

// A sealed block whose sentences all have the history look is dimmed as a
// whole instead of sentence by sentence: an opacity below one gives each
// element a render layer of its own, and every layer in a box costs memory
// and is walked again each time the box scrolls.
function settleBlocks() {
  for (const block of streamDom.blocksToSettle) {
    block.classList.toggle('settled', !block.querySelector('.sub-sentence:not(.history)'));
  }
  streamDom.blocksToSettle.clear();
}

function addRow(sentence, origBox, transBox) {
  if (!streamDom.origChunk || streamDom.chunkFill >= STREAM_CHUNK_SIZE) openNewChunks(origBox, transBox);
  const origChunk = streamDom.origChunk;
  const interim = streamDom.interimEl;
  const before = interim && interim.parentNode === origChunk ? interim : null;
  const origEl = document.createElement('span');
  origEl.textContent = sentence.orig;
  origChunk.insertBefore(origEl, before);
  origChunk.insertBefore(document.createTextNode(' '), before);
  const transEl = document.createElement('span');
  streamDom.transChunk.appendChild(transEl);
  streamDom.transChunk.appendChild(document.createTextNode(' '));
  streamDom.chunkFill += 1;
  const row = { sentence, origEl, transEl, origClass: null, transClass: null, transText: null,
    origBlock: origChunk, transBlock: streamDom.transChunk };
  streamDom.rows.set(sentence.id, row);
  streamDom.blockRows.get(origChunk).rows.push(row);
  streamDom.blockRows.get(streamDom.transChunk).rows.push(row);
  return row;
}

// A sentence's span changes its opacity over 0.15 s when its look changes
// (styles.css gives each look's opacity). The fade is the script's own, an
// inline opacity written in a few frames and removed at its end: the engine
// keeps a finished style transition with its element, and a finished script
// animation with its effect, some kilobytes for every sentence ever shown.
// Sealed blocks, and a hidden page, change their looks at once.
const LOOK_FADE_MS = 150;
const fadingSpans = new Map();
let fadeFrame = 0;

function lookOpacity(className) {
  if (className.includes('stream-pending-span')) return 0.45;
  return className.includes('latest') ? 1 : 0.6;
}

function easeInOut(x) {
  return x < 0.5 ? 2 * x * x : 1 - 2 * (1 - x) * (1 - x);
}

function stepFades(t) {
  fadeFrame = 0;
  for (const [el, fade] of fadingSpans) {
    if (fade.start === null) fade.start = t;
    const x = Math.min(1, (t - fade.start) / LOOK_FADE_MS);
    if (x >= 1 || !el.isConnected) {
      // A sentence span has no inline style but its fade's.
      el.removeAttribute('style');
      fadingSpans.delete(el);
    } else {
      fade.now = fade.from + (fade.to - fade.from) * easeInOut(x);
      el.style.opacity = fade.now.toFixed(3);
    }
  }
  if (fadingSpans.size) fadeFrame = requestAnimationFrame(stepFades);
}

function fadeLook(el, fromClass, toClass, block) {
  const running = fadingSpans.get(el);
  if (fromClass === null || block.classList.contains('sealed') || document.hidden) {
    if (running) {
      el.removeAttribute('style');
      fadingSpans.delete(el);
    }
    return;
  }
  const from = running ? running.now : lookOpacity(fromClass);
  const to = lookOpacity(toClass);
  if (from === to && !running) return;
  el.style.opacity = from.toFixed(3);
  fadingSpans.set(el, { from, to, now: from, start: null });
  if (!fadeFrame) fadeFrame = requestAnimationFrame(stepFades);
}

// Class and text are written only when they differ from what was last written;
// a side whose group is at rest is drawn when the group wakes.
function drawRow(row, isLatest) {
  const sentence = row.sentence;
  const origClass = isLatest ? 'sub-sentence latest' : 'sub-sentence history';
  if (row.origEl && row.origClass !== origClass) {
    fadeLook(row.origEl, row.origClass, origClass, row.origBlock);
    row.origEl.className = origClass;
    row.origClass = origClass;
    if (row.origBlock.classList.contains('sealed')) streamDom.blocksToSettle.add(row.origBlock);
  }
  if (!row.transEl) return;
  const hasTrans = sentence.trans !== null;
  let transClass = 'sub-sentence live trans stream-pending-span';
  if (hasTrans) transClass = isLatest ? 'sub-sentence trans latest' : 'sub-sentence trans history';
  if (row.transClass !== transClass) {
    fadeLook(row.transEl, row.transClass, transClass, row.transBlock);
    row.transEl.className = transClass;
    row.transClass = transClass;
    if (row.transBlock.classList.contains('sealed')) streamDom.blocksToSettle.add(row.transBlock);
  }
  const transText = hasTrans ? sentence.trans : PENDING_MARK;
  if (row.transText !== transText) {
    row.transEl.textContent = transText;
    row.transText = transText;
  }
}

function renderStreams() {
  const origBox = document.getElementById('orig-stream-text');
  const transBox = document.getElementById('trans-stream-text');
  if (!origBox || !transBox) return;
  syncSentenceIndex();

  if (sentences.length === 0 && !currentInterimOriginalText) {
    origBox.replaceChildren(makePlaceholder('orig-placeholder', '等待语音输入，将在此显示。。。'));
    transBox.replaceChildren(makePlaceholder('trans-placeholder', '实时翻译将在此显示。。。'));
    dropStreamCache();
    streamDom = newStreamCache(true);
    for (const state of streamFollowing.values()) state.follows = true;
    return;
  }

  const origFollows = follows(origBox);
  const transFollows = follows(transBox);

  if (streamDom.empty || streamDom.rows.size > sentences.length) {
    origBox.replaceChildren();
    transBox.replaceChildren();
    dropStreamCache();
    streamDom = newStreamCache(false);
  }

  // Only the rows that can have changed are drawn: new sentences (they come
  // after the ones with rows), those whose translation changed, and the ones
  // that gain or lose the latest look.
  const latest = currentInterimOriginalText ? null : sentences[sentences.length - 1];
  for (let i = streamDom.rows.size; i < sentences.length; i += 1) {
    addRow(sentences[i], origBox, transBox);
    dirtyRows.add(sentences[i].id);
  }
  const previousLatest = streamDom.latestRow;
  streamDom.latestRow = null;
  if (latest) {
    dirtyRows.add(latest.id);
    streamDom.latestRow = streamDom.rows.get(latest.id);
  }
  if (previousLatest && previousLatest !== streamDom.latestRow) drawRow(previousLatest, false);
  for (const id of dirtyRows) {
    const row = streamDom.rows.get(id);
    if (row) drawRow(row, row === streamDom.latestRow);
  }
  dirtyRows.clear();
  settleBlocks();

  if (currentInterimOriginalText) {
    if (!streamDom.origChunk) openNewChunks(origBox, transBox);
    let interim = streamDom.interimEl;
    if (!interim) {
      interim = document.createElement('span');
      interim.className = 'sub-sentence live interim-stream';
      streamDom.interimEl = interim;
    }
    // Made once; it only moves when a new block opens.
    if (interim.parentNode !== streamDom.origChunk || interim.nextSibling) {
      streamDom.origChunk.appendChild(interim);
    }
    if (interim.textContent !== currentInterimOriginalText) interim.textContent = currentInterimOriginalText;
  } else if (streamDom.interimEl) {
    streamDom.interimEl.remove();
    streamDom.interimEl = null;
  }

  if (origFollows) scrollToBottom(origBox);
  if (transFollows) scrollToBottom(transBox);
}

function handleMicVolume(payload) {
  if (isPausedState) {
    targetVolume = 0;
    return;
  }
  let level = 0;
  if (typeof payload === 'number') level = payload;
  else if (payload && typeof payload.volume === 'number') level = payload.volume;
  const amplified = level > 0 ? Math.min(1, Math.pow(5 * level, 0.65)) : 0;
  targetVolume = Math.max(targetVolume, amplified);
  wakeVisualizer();
}

const BAR_WEIGHTS = [0.45, 0.8, 1.0, 0.8, 0.45];
// The meter's frames: at most about 25 a second. The bars move only in
// them, and the pulse dot breathes in them too: a style transition or an
// endless style animation would be drawn at the display's rate.
const METER_FRAME_MS = 40;
const PULSE_PERIOD_MS = 2000;
let visualizerStarted = false;
let lastVisualizerFrame = -Infinity;
// Starts the meter's frames again after it went to sleep; set once the
// meter has started.
let wakeVisualizer = () => {};

// The dot's breath at time t: from scale 0.9 at opacity 0.7 to scale 1.15
// at full opacity half-way through the period, easing in and out.
function pulseLook(t) {
  const v = (1 - Math.cos((2 * Math.PI * (t % PULSE_PERIOD_MS)) / PULSE_PERIOD_MS)) / 2;
  return { transform: `scale(${(0.9 + 0.25 * v).toFixed(3)})`, opacity: (0.7 + 0.3 * v).toFixed(2) };
}

// While paused or hidden the meter has nothing to draw: it asks for no
// frame and no timer at all until one of these changes.
function visualizerSleeps() {
  return document.hidden || currentViewMode !== 'translator' || isPausedState;
}

function ensureVisualizerStarted() {
  if (visualizerStarted) return;
  visualizerStarted = true;
  const bars = Array.from(document.querySelectorAll('.visualizer .bar'));
  const shown = bars.map(() => '');
  const dot = document.getElementById('pulse-dot');
  let dotShown = '';
  // A paused dot is still: its class gives its look.
  const drawDot = (t) => {
    if (!dot) return;
    const look = isPausedState ? null : pulseLook(t);
    const key = look ? `${look.transform} ${look.opacity}` : '';
    if (key === dotShown) return;
    dotShown = key;
    dot.style.transform = look ? look.transform : '';
    dot.style.opacity = look ? look.opacity : '';
  };
  // What the loop waits on: at most one timer or one frame request.
  let timer = 0;
  let frameRequest = 0;
  const asleep = () => !timer && !frameRequest;
  const requestFrame = () => {
    timer = 0;
    frameRequest = requestAnimationFrame(frame);
  };
  // The next frame is asked for once the gap has nearly passed, so the
  // page is not woken at the display's rate to draw nothing.
  const next = (t) => {
    const wait = lastVisualizerFrame + METER_FRAME_MS - t;
    if (wait > 4) timer = setTimeout(requestFrame, wait - 4);
    else requestFrame();
  };
  const sleep = () => {
    clearTimeout(timer);
    cancelAnimationFrame(frameRequest);
    timer = 0;
    frameRequest = 0;
  };
  const frame = (t) => {
    frameRequest = 0;
    if (document.hidden) return;  // shown again, the visibility change wakes it
    if (t - lastVisualizerFrame < METER_FRAME_MS) {
      next(t);
      return;
    }
    lastVisualizerFrame = t;
    drawDot(t);
    if (visualizerSleeps()) {
      // The still look is drawn; the bars keep their last heights.
      targetVolume = 0;
      currentVolume = 0;
      return;
    }
    currentVolume += (targetVolume - currentVolume) * 0.28;
    targetVolume *= 0.86;
    if (targetVolume < 0.001) targetVolume = 0;
    const wave = (Math.sin(t * 0.005) + 1) * 0.05;
    const level = Math.max(currentVolume, wave);
    bars.forEach((bar, i) => {
      const height = `${(3 + level * BAR_WEIGHTS[i] * 12).toFixed(1)}px`;
      if (shown[i] !== height) {
        bar.style.height = height;
        shown[i] = height;
      }
    });
    next(t);
  };
  wakeVisualizer = () => {
    if (asleep() && !document.hidden) requestFrame();
  };
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) sleep();
    else wakeVisualizer();
  });
  requestFrame();
}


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
    coverBarWith(panel);
    ensureModelSelectorInitialized();
    setWindowSize(780, 480);
  } else {
    panel.classList.add("hidden");
    uncoverBar(panel);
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
    .catch((e) => showOpenFolderFailure(errorText(e)));
}

// The system's opener explains its failures in its own words (English, as a
// rule); the user is told in Chinese where the records are, so they can go
// there themselves. Without a folder to name, the back end's own text is shown.
async function showOpenFolderFailure(reason) {
  console.warn("open_transcripts_folder failed:", reason);
  let folder = "";
  try {
    folder = await invoke("get_transcripts_dir");
  } catch (e) {
    console.warn("get_transcripts_dir failed:", e);
  }
  if (typeof folder === "string" && folder !== "") {
    showToast(`打开失败: 记录文件夹位于 ${folder}`, "error", 6000);
  } else {
    showToast(`打开失败: ${reason}`, "error");
  }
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
// Models whose last download ended without a file, with the reason; their
// cards show it until the model is downloaded again.
const failedDownloads = new Map();
// Whether the list last built has a current model that is present.
let hasUsableModel = false;
// The automatic first download the page asked for at start: `model` is null
// until the check has answered (failures seen meanwhile are kept), then the
// id being downloaded; null again once that download has ended.
let firstDownload = null;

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
  if (!model.exists && failedDownloads.has(String(model.id))) showCardFailure(card, failedDownloads.get(String(model.id)));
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
  hasUsableModel = Boolean(current);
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
  forgetDownloadFailure(String(model.id));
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
    noteDownloadFailed(String(model.id), errorText(e));
  }
  await refreshModels();
  isModelSwitching = false;
}

function modelCardOf(id) {
  return document.getElementById(`badge-model-${id}`)?.closest(".model-card") || null;
}

function showCardFailure(card, reason) {
  card.classList.remove("downloading");
  card.classList.add("download-failed");
  const badge = card.querySelector(".model-badge");
  if (badge) {
    badge.className = "model-badge";
    badge.textContent = "⚠️ 下载失败 · 点击重试";
  }
  card.querySelector(".model-progress-bar")?.classList.add("hidden");
  let line = card.querySelector(".model-card-error");
  if (!line) {
    line = document.createElement("div");
    line.className = "model-card-error";
    (card.querySelector(".model-card-info") || card).appendChild(line);
  }
  line.textContent = reason;
  line.title = reason;
}

function forgetDownloadFailure(id) {
  failedDownloads.delete(id);
  const card = modelCardOf(id);
  if (!card) return;
  card.classList.remove("download-failed");
  card.querySelector(".model-card-error")?.remove();
}

// The status text as it reads without a download.
function showIdleStatus() {
  const tip = document.getElementById("status-tip");
  if (tip) tip.textContent = isPausedState ? "已暂停" : "实时聆听";
}

function showFirstDownloadFailed() {
  showToast("语音模型未能下载，请打开设置中心「引擎与模型」重试", "error", 8000);
}

// A download that ended without a model: its card, the status text and the
// model value say so.
function noteDownloadFailed(id, reason) {
  const text = reason || "下载未完成";
  failedDownloads.set(id, text);
  const card = modelCardOf(id);
  if (card && card.classList.contains("need-download")) showCardFailure(card, text);
  showIdleStatus();
  if (!hasUsableModel) setCurrentModelLabel("下载失败");
}

function handleModelDownloadProgress(payload) {
  if (!payload || payload.model_id === undefined || payload.model_id === null) return;
  const id = payload.model_id;
  if (payload.status === "failed") {
    noteDownloadFailed(String(id), typeof payload.error === "string" ? payload.error : "");
    if (firstDownload && firstDownload.model === null) firstDownload.failed.add(String(id));
    else if (firstDownload && firstDownload.model === String(id)) {
      firstDownload = null;
      showFirstDownloadFailed();
    }
    return;
  }
  if (payload.status === "downloading" || payload.status === "completed") {
    if (failedDownloads.has(String(id))) forgetDownloadFailure(String(id));
    if (payload.status === "completed" && firstDownload && firstDownload.model === String(id)) firstDownload = null;
  }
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
  // Both subscriptions go out in this turn, before the list is asked for and
  // before the start's download check (see enterTranslatorView).
  const subscribed = hasEventApi()
    ? Promise.all([
        SHELL_API.event.listen("model-switched", (event) => handleModelSwitched(event ? event.payload : undefined)),
        SHELL_API.event.listen("model-download-progress", (event) =>
          handleModelDownloadProgress(event ? event.payload : undefined),
        ),
      ]).catch((e) => console.error("model event subscription failed:", e))
    : Promise.resolve();
  await refreshModels();
  await subscribed;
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
    uncoverBar(modal);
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
    coverBarWith(modal, false);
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
  window.addEventListener("keydown", keepTabInCover, true);
  window.addEventListener("keydown", handleShortcutKey);
}

// ---- keyboard focus under the drawer and the guide ----
// While the drawer or the guide covers the bar, what lies under it is inert
// (neither focus nor pointer reaches it), Tab cycles through the covering
// layer's own controls, and closing the layer gives focus back to the
// control that had it before.
const COVER_IDS = ["view-translator", "settings-panel", "onboarding-modal"];
const FOCUSABLE_SELECTOR = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
const focusBeforeCover = new Map();

function isShown(el) {
  return !!el && !el.classList.contains("hidden") && el.style.display !== "none";
}

// The guide lies above the drawer.
function coveringLayer() {
  const guide = document.getElementById("onboarding-modal");
  if (isShown(guide)) return guide;
  const panel = document.getElementById("settings-panel");
  if (isShown(panel)) return panel;
  return null;
}

function updateCoverInertness() {
  const layer = coveringLayer();
  for (const id of COVER_IDS) {
    const el = document.getElementById(id);
    if (el) el.inert = layer !== null && el !== layer;
  }
}

function focusableIn(layer) {
  return Array.from(layer.querySelectorAll(FOCUSABLE_SELECTOR)).filter(
    (el) => !el.disabled && !el.closest("[inert]") && el.getClientRects().length > 0,
  );
}

// `takeFocus`: a control that had the focus (the drawer's opener) hands it
// to the layer's first control at once; otherwise the first Tab brings it in.
function coverBarWith(layer, takeFocus = true) {
  const active = document.activeElement;
  const hadControl = !!active && active !== document.body && !layer.contains(active);
  if (hadControl) focusBeforeCover.set(layer, active);
  updateCoverInertness();
  if (takeFocus && hadControl && coveringLayer() === layer) {
    const first = focusableIn(layer)[0];
    if (first) first.focus();
  }
}

// Without a control to go back to (the guide of a first start), keyboard
// focus goes to the first control of what is now on top that shows a ring
// (the window buttons show none): left inside a hidden layer, Tab would
// find nothing.
function uncoverBar(layer) {
  const active = document.activeElement;
  const hadFocus = !active || active === document.body || layer.contains(active);
  const fromKeyboard = !!active && layer.contains(active) && active.matches(":focus-visible");
  updateCoverInertness();
  const before = focusBeforeCover.get(layer);
  focusBeforeCover.delete(layer);
  if (!hadFocus) return;
  if (before && before.isConnected && !before.closest("[inert]")) {
    before.focus();
    return;
  }
  if (!fromKeyboard) return;
  const top = coveringLayer() || document.getElementById("view-translator");
  const first = top && focusableIn(top).find((el) => !el.classList.contains("win-btn"));
  if (first) first.focus();
}

function keepTabInCover(e) {
  // Shift+Tab can arrive with the key unidentified (the keyboard's "left
  // tab" symbol) but the Tab key's code.
  if ((e.key !== "Tab" && e.code !== "Tab") || e.ctrlKey || e.altKey || e.metaKey) return;
  const layer = coveringLayer();
  if (!layer) return;
  e.preventDefault();
  const items = focusableIn(layer);
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement);
  let next;
  if (at < 0) next = e.shiftKey ? items[items.length - 1] : items[0];
  else next = items[(at + (e.shiftKey ? items.length - 1 : 1)) % items.length];
  next.focus();
}

// Saves go out one at a time, from the page's own frame (the only one whose
// downloads the shell accepts): a second save in the same turn would replace
// the first one's navigation before it had become a download.
const SAVE_SPACING_MS = 1000;
// How long a save keeps its object URL: the click only asks the web view for
// a navigation, which becomes a download later (much later on a busy
// machine), and releasing the URL before the download has read the blob
// fails it.
const DOWNLOAD_RELEASE_MS = 60000;
const pendingSaves = [];
let saveRunning = false;

function downloadFile(fileName, content, type) {
  pendingSaves.push({ fileName, url: URL.createObjectURL(new Blob([content], { type })) });
  if (!saveRunning) startNextSave();
}

function startNextSave() {
  const save = pendingSaves.shift();
  saveRunning = Boolean(save);
  if (!save) return;
  const link = document.createElement("a");
  link.href = save.url;
  link.download = save.fileName;
  document.body.appendChild(link);
  link.click();
  setTimeout(() => link.remove(), 200);
  setTimeout(() => URL.revokeObjectURL(save.url), DOWNLOAD_RELEASE_MS);
  setTimeout(startNextSave, SAVE_SPACING_MS);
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

