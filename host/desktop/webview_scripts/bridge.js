(() => {
  if (window.top !== window || !window.chrome || !window.chrome.webview) return;
  const host = window.chrome.webview;
  const pending = new Map();
  const listeners = new Set();
  let serial = 0;
  const loadActions = new Set(['navigate', 'back', 'forward', 'reload']);
  host.addEventListener('message', (event) => {
    const data = event && event.data;
    if (!data || data.kind !== 'kelvaris.browser') return;
    const entry = pending.get(data.requestId);
    if (entry) {
      clearTimeout(entry.timer);
      pending.delete(data.requestId);
      if (data.ok) entry.resolve(data);
      else entry.reject(new Error(data.error));
    }
    if (data.event) {
      for (const listener of [...listeners]) {
        try { listener(data); } catch (_) {}
      }
    }
  });
  const call = (action, args = {}) => new Promise((resolve, reject) => {
    const requestId = 'browser-' + (++serial);
    const timer = setTimeout(() => {
      pending.delete(requestId);
      reject(new Error('Browser request timed out'));
    }, 30000);
    pending.set(requestId, {resolve, reject, timer});
    // Work of the page's own that would hold the tab's events back (the
    // seasonal effect's frames) can step aside from the moment a load is asked.
    if (loadActions.has(action) && args && typeof args.id === 'string') {
      document.dispatchEvent(new CustomEvent('kelvaris-browser-load', {detail: args.id}));
    }
    try {
      host.postMessage({
        ...args,
        kind: 'kelvaris.browser',
        action,
        requestId,
        profileVersion: window.__kelvarisProfileVersion || '',
      });
    } catch (error) {
      clearTimeout(timer);
      pending.delete(requestId);
      reject(error);
    }
  });
  const subscribe = (listener) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };
  Object.defineProperty(window, 'kelvarisBrowserNative', {value: Object.freeze({call, subscribe})});
})();
