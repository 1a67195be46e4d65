// Gives the top-level document the window.chrome.webview object the bridge
// script expects. Messages cross to and from the host through DOM events on
// the document that the relay script, running in the host's own world, turns
// into host messages; frames never get the object.
(() => {
  if (window.top !== window) return;
  const listeners = new Set();
  const webview = Object.freeze({
    postMessage(message) {
      const text = JSON.stringify(message);
      if (typeof text !== 'string') throw new TypeError('The message must be JSON');
      document.dispatchEvent(new CustomEvent('kelvaris-webview-post', {detail: text}));
    },
    addEventListener(type, listener) {
      if (type === 'message' && typeof listener === 'function') listeners.add(listener);
    },
    removeEventListener(type, listener) {
      if (type === 'message') listeners.delete(listener);
    },
  });
  document.addEventListener('kelvaris-webview-message', (event) => {
    if (typeof event.detail !== 'string') return;
    let data;
    try {
      data = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    for (const listener of [...listeners]) {
      try {
        listener.call(webview, {type: 'message', data, source: webview});
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });
  const chrome = (window.chrome && typeof window.chrome === 'object') ? window.chrome : {};
  chrome.webview = webview;
  Object.defineProperty(window, 'chrome', {value: chrome, configurable: true, writable: true});
})();
