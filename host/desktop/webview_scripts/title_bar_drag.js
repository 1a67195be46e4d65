// The frameless window's title bar. The page marks its bar as the drag region
// in CSS ("app-region: drag"), which this engine does not read, so the host's
// world finds the region itself: the bar "topBar", or an element whose own
// style attribute says drag; buttons, fields, links and "no-drag" elements
// inside it stay clickable. A press there asks the host to move the window,
// as a press on a system title bar would.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const host = handlers && handlers.kelvarisWebview;
  if (!host) return;
  const interactive = new Set(['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'A', 'LABEL']);
  const regionOf = (element) => {
    const style = (element.getAttribute && element.getAttribute('style')) || '';
    if (/(^|[;\s])(-webkit-)?app-region\s*:\s*no-drag/i.test(style)) return 'no-drag';
    if (interactive.has(element.tagName) || element.isContentEditable) return 'no-drag';
    if (/(^|[;\s])(-webkit-)?app-region\s*:\s*drag/i.test(style)) return 'drag';
    if (element.id === 'topBar') return 'drag';
    return '';
  };
  const inDragRegion = (target) => {
    for (let element = target; element && element.nodeType === 1; element = element.parentElement) {
      const region = regionOf(element);
      if (region) return region === 'drag';
    }
    return false;
  };
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail > 1 || !inDragRegion(event.target)) return;
    host.postMessage(JSON.stringify({kind: 'kelvaris.window', action: 'drag'}));
  }, true);
})();
