/*
 * Builds the start-up script for the application's pages from one fixed JavaScript closure whose
 * placeholders bridge_script fills with the invocation key, the delivery function's name and the
 * drag attribute. In the page, call() posts each command with the key and turns the shell's answer
 * text into a resolved value or a rejection. listen() registers with the shell and keeps handlers
 * in a map. deliver() walks that map when the shell calls the delivery function, and
 * event_delivery_body is the fixed text the shell uses to make that call.
 */
#include "shell/bridge_script.hpp"

namespace velmira {
namespace {

// Everything the bridge uses is taken before any page script runs, so a page
// that replaces a global later cannot reach the key through it.
constexpr std::string_view SCRIPT = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.velmira;
  if (!handler || window !== window.top) return;
  const KEY = "@KEY@";
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const define = Object.defineProperty;
  const freeze = Object.freeze;
  const then = Promise.prototype.then;
  const reject = (e) => Promise.reject(e);
  let lastId = 0;

  // The shell reads every message as JSON. A value JSON has no form for
  // would be dropped on the way, leaving the call unanswered: refuse it
  // here, and post only what the conversion gives.
  function unsendable(key, value) {
    const type = typeof value;
    if (type !== "function" && type !== "symbol") return value;
    throw new TypeError((key === "" ? "the arguments are " : "argument `" + key + "` is ") + "a " + type +
                        ", which cannot be sent");
  }

  function call(cmd, args) {
    let sent;
    try {
      const text = stringify(args === undefined ? {} : args, unsendable);
      if (text === undefined) throw new TypeError("the arguments cannot be sent");
      sent = post({ key: KEY, id: ++lastId, top: true, cmd: String(cmd), args: parse(text) });
    } catch (e) {
      return reject(String((e && e.message) || e));
    }
    return then.call(sent, (text) => {
      const answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  const listeners = new Map();
  function handOut(event, payload) {
    for (const [id, entry] of listeners) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  // Each event reaches the listeners as a DOM event's handler would: the
  // engine runs what their promises and observers queued as soon as they
  // return, even when the shell's call came from outside any script (its
  // web-process module calls in directly).
  // One DOM event serves every delivery (a delivery from inside a listener
  // takes a new one), so that an event costs no object of its own.
  const relay = new EventTarget();
  const dispatch = EventTarget.prototype.dispatchEvent;
  const DomEvent = Event;
  const relayed = new DomEvent("event");
  let handing = false;
  let handingEvent;
  let handingPayload;
  relay.addEventListener("event", () => handOut(handingEvent, handingPayload));
  function deliver(event, payload) {
    const nested = handing;
    const outerEvent = handingEvent;
    const outerPayload = handingPayload;
    handing = true;
    handingEvent = event;
    handingPayload = payload;
    try {
      dispatch.call(relay, nested ? new DomEvent("event") : relayed);
    } finally {
      handing = nested;
      handingEvent = outerEvent;
      handingPayload = outerPayload;
    }
  }
  define(window, "@DELIVERY@", { value: deliver });

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return reject("the event handler must be a function");
    return then.call(call("shell:event|listen", { event: name }), (id) => {
      listeners.set(id, { event: name, handler });
      return () => {
        listeners.delete(id);
        return call("shell:event|unlisten", { event: name, eventId: id });
      };
    });
  }

  function deepFreeze(o) {
    for (const v of Object.values(o)) if (v && typeof v === "object") deepFreeze(v);
    return freeze(o);
  }
  const api = deepFreeze({
    core: { invoke: (cmd, args = {}) => call(cmd, args) },
    event: { listen },
    window: {
      startDragging: () => call("shell:window|start_dragging", {}),
      toggleMaximize: () => call("shell:window|toggle_maximize", {}),
      close: () => call("shell:window|close", {}),
      minimize: () => call("shell:window|minimize", {}),
      setAlwaysOnTop: (value) => call("shell:window|set_always_on_top", { value: !!value }),
      setSize: (width, height) => call("shell:window|set_size", { width, height }),
    },
    opener: { openUrl: (url) => call("shell:opener|open_url", { url: String(url) }) },
  });
  define(window, "__VELMIRA__", { value: api, enumerable: true });

  // A primary press on an element that itself carries the mark moves the
  // window; a double press toggles maximised. Controls that stop the
  // press's propagation never get here.
  document.addEventListener("mousedown", (e) => {
    const t = e.target;
    if (e.button !== 0 || !t || typeof t.hasAttribute !== "function" || !t.hasAttribute("@DRAG@")) return;
    const fn = e.detail === 2 ? "shell:window|toggle_maximize" : "shell:window|start_dragging";
    then.call(call(fn, {}), undefined, () => {});
  });
})();
)JS";

// Replaces each occurrence of `from`, searching again from the end of the inserted text so a
// replacement is never rescanned. For "@KEY@@KEY@" with "k", the first match at 0 gives "k@KEY@",
// and the next search starts at 1.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// The static local is built once, on first use, and the returned reference stays valid for the
// rest of the program.
const std::string& event_delivery_body() {
  // The text uses `event` and `payload` as free names, so it only works as the body of a function
  // with those two parameters. The payload is parsed in the page, so any JSON value reaches the
  // listeners as a script value.
  static const std::string body = "window." + std::string(EVENT_DELIVERY) + "(event, JSON.parse(payload));";
  return body;
}

// Each call copies SCRIPT, so the constant keeps its placeholders for the next key.
std::string bridge_script(std::string_view key) {
  std::string s(SCRIPT);
  // The key lands inside a double-quoted string literal in the script, so it must hold no quote,
  // backslash or line break; the hex digits of make_invocation_key meet that.
  replace_all(s, "@KEY@", key);
  // The same name must serve both the script's define on window and the call in
  // event_delivery_body, or the shell's deliveries reach nothing.
  replace_all(s, "@DELIVERY@", EVENT_DELIVERY);
  // The mousedown listener tests the press target with hasAttribute for this name, so only
  // elements that carry it themselves start a move or a maximise toggle.
  replace_all(s, "@DRAG@", DRAG_REGION_ATTRIBUTE);
  return s;
}

}  // namespace velmira
