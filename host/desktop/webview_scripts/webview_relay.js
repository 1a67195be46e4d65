// Runs in the host's own script world of the top-level document, the only
// place that can reach the host's message handler. It carries the page's
// chrome.webview messages to the host and the host's messages to the page.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const host = handlers && handlers.kelvarisWebview;
  if (!host) return;
  document.addEventListener('kelvaris-webview-post', (event) => {
    if (typeof event.detail === 'string') host.postMessage(event.detail);
  });
  globalThis.__kelvarisRelayDeliver = (text) => {
    if (typeof text !== 'string') return;
    document.dispatchEvent(new CustomEvent('kelvaris-webview-message', {detail: text}));
  };
})();
