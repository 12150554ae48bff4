#pragma once
// Scripts the shell puts into every page it loads, before the page's own scripts run.
#include <string_view>

namespace vk::shell {

// window.__velkoran: invoke(cmd, args) → promise of the reply (rejected with the error text),
// listen(event, fn) → promise of a subscription id, unlisten(event, id).
// Replies arrive as "1" + JSON text or "0" + error text, so nested member order survives.
inline constexpr std::string_view kChannelScript = R"JS((() => {
  if (window.__velkoran) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkoran;
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    let text;
    try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { return Promise.reject(String(e)); }
    if (!handler) return Promise.reject("page channel unavailable");
    return handler.postMessage({ cmd: String(cmd), args: text === undefined ? "null" : text }).then((reply) => {
      if (typeof reply === "string" && reply[0] === "1") return JSON.parse(reply.slice(1));
      throw typeof reply === "string" ? reply.slice(1) : String(reply);
    }, (e) => { throw (e && e.message) ? e.message : String(e); });
  }
  function listen(event, fn) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(() => id, (e) => {
      listeners.get(event).delete(id);
      throw e;
    });
  }
  function unlisten(event, id) {
    const set = listeners.get(event);
    if (set) set.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
  }
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    let payload;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const fn of Array.from(set.values())) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__velkoran", {
    value: Object.freeze({ invoke, listen, unlisten, __deliver: deliver }),
    writable: false, configurable: false,
  });
})();)JS";

// The opener service: a link with target _blank and a web, mail or phone address goes to
// the desktop's handler instead of navigating the window.
inline constexpr std::string_view kOpenerScript = R"JS((() => {
  function attach() {
    document.body.addEventListener("click", (e) => {
      let el = e.target;
      while (el && el.tagName !== "A") el = el.parentElement;
      if (!el) return;
      const href = el.getAttribute("href") ? el.href : "";
      if (href && /^(https?:\/\/|mailto:|tel:)/.test(href) && el.target === "_blank") {
        e.preventDefault();
        window.__velkoran.invoke("plugin:opener|open", { path: href }).catch(() => {});
      }
    });
  }
  if (document.readyState === "interactive" || document.readyState === "complete") attach();
  else document.addEventListener("DOMContentLoaded", attach);
})();)JS";

// The dialog service: alert shows a native message without waiting; confirm answers a
// promise of the player's choice.
inline constexpr std::string_view kDialogScript = R"JS((() => {
  window.alert = (message) => {
    window.__velkoran.invoke("plugin:dialog|message", { message: String(message) }).catch(() => {});
  };
  window.confirm = async (message) => window.__velkoran.invoke("plugin:dialog|confirm", { message: String(message) });
})();)JS";

}  // namespace vk::shell
