// The main view's document scripts, run in Node against a fake window. Each
// script world is its own VM context; the worlds of one document share the
// document object, as they share the DOM in the view.
import {test} from 'node:test';
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import vm from 'node:vm';

const scriptDir = new URL('../../host/desktop/webview_scripts/', import.meta.url);
const source = (name) => readFileSync(new URL(name, scriptDir), 'utf8');

// Timers the test moves by hand.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  return {
    setTimeout(fn, ms) {
      const id = nextId++;
      timers.set(id, {fn, at: now + ms});
      return id;
    },
    clearTimeout(id) { timers.delete(id); },
    advance(ms) {
      now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= now) {
          timers.delete(id);
          timer.fn();
        }
      }
    },
    pending() { return timers.size; },
  };
}

// One document with its page world and the host's own world.
function makeDocument({origin = 'http://127.0.0.1:4321', top = true} = {}) {
  const document = new EventTarget();
  const clock = fakeClock();
  const posted = [];
  const world = (extra = {}) => {
    const listeners = [];
    const win = {
      document,
      CustomEvent,
      JSON,
      Promise,
      Error,
      TypeError,
      Object,
      Set,
      Map,
      performance: {timeOrigin: 1700000000000, now: () => 12.5},
      location: {origin},
      navigator: {},
      Navigator: function Navigator() {},
      setTimeout: clock.setTimeout,
      clearTimeout: clock.clearTimeout,
      addEventListener: (type, fn, capture) => listeners.push({type, fn, capture}),
      listeners,
      ...extra,
    };
    win.window = win;
    win.globalThis = win;
    win.top = top ? win : {};
    Object.setPrototypeOf(win.navigator, win.Navigator.prototype);
    return vm.createContext(win);
  };
  const page = world();
  const host = world({
    webkit: {messageHandlers: {kelvarisWebview: {postMessage: (text) => posted.push(text)}}},
  });
  return {document, page, host, clock, posted};
}

const run = (context, name) => vm.runInContext(source(name), context, {filename: name});

// As the program builds it: one line, the major version and the port first.
function lookalike(major, port) {
  return "(() => {  const major = '" + major + "';" +
      "  if (location.origin === 'http://127.0.0.1:" + port +
      "') Object.defineProperty(window, '__kelvarisDesktopProfile', {value: true});" +
      source('lookalike_body.js').replace(/[\r\n]/g, ' ');
}

// The top-level document as the view prepares it, in the view's order.
function desktopDocument(options) {
  const doc = makeDocument(options);
  run(doc.page, 'webview_shim.js');
  run(doc.page, 'bridge.js');
  vm.runInContext(lookalike('120', 4321), doc.page);
  run(doc.host, 'webview_relay.js');
  return doc;
}

test('page messages reach the host only through its own world, and back', () => {
  const doc = makeDocument();
  run(doc.page, 'webview_shim.js');
  run(doc.host, 'webview_relay.js');
  const received = [];
  doc.page.chrome.webview.addEventListener('message', (event) => received.push(event.data));
  doc.page.chrome.webview.postMessage({kind: 'kelvaris.browser', n: 1});
  assert.deepEqual(doc.posted, ['{"kind":"kelvaris.browser","n":1}']);
  assert.equal(doc.page.webkit, undefined);  // the page world has no handler

  doc.host.__kelvarisRelayDeliver('{"kind":"x","ok":true}');
  doc.host.__kelvarisRelayDeliver('not json');
  doc.host.__kelvarisRelayDeliver(42);
  assert.deepEqual(received, [{kind: 'x', ok: true}]);
  assert.throws(() => doc.page.chrome.webview.postMessage(undefined), TypeError);
});

test('frames get neither chrome.webview nor the bridge', () => {
  const doc = makeDocument({top: false});
  run(doc.page, 'webview_shim.js');
  run(doc.page, 'bridge.js');
  vm.runInContext(lookalike('120', 4321), doc.page);
  assert.equal(doc.page.kelvarisBrowserNative, undefined);
  assert.equal(doc.page.chrome.webview, undefined);
  assert.equal(doc.page.__kelvarisDesktopProfile, true);  // same-origin frame
});

test('bridge calls: ids, message shape, replies, errors and time-out', async () => {
  const doc = desktopDocument();
  const native = doc.page.kelvarisBrowserNative;
  doc.page.__kelvarisProfileVersion = '3';
  const first = native.call('open', {url: 'https://a.example', kind: 'spoofed', action: 'x'});
  const second = native.call('close');
  assert.deepEqual(doc.posted.map((t) => JSON.parse(t)), [
    {url: 'https://a.example', kind: 'kelvaris.browser', action: 'open', requestId: 'browser-1',
     profileVersion: '3'},
    {kind: 'kelvaris.browser', action: 'close', requestId: 'browser-2', profileVersion: '3'},
  ]);
  const deliver = (data) => doc.host.__kelvarisRelayDeliver(JSON.stringify(data));
  deliver({kind: 'kelvaris.browser', requestId: 'browser-1', ok: true, tabId: 't1'});
  deliver({kind: 'kelvaris.browser', requestId: 'browser-2', ok: false, error: 'No tab'});
  assert.equal((await first).tabId, 't1');
  await assert.rejects(second, {message: 'No tab'});

  const third = native.call('state');
  doc.clock.advance(29999);
  deliver({kind: 'other', requestId: 'browser-3', ok: true});  // not ours
  doc.clock.advance(1);
  await assert.rejects(third, {message: 'Browser request timed out'});
  assert.equal(doc.clock.pending(), 0);
});

test('bridge events go to subscribers; a reply without event does not', () => {
  const doc = desktopDocument();
  const seen = [];
  const unsubscribe = doc.page.kelvarisBrowserNative.subscribe((data) => seen.push(data.n));
  const deliver = (data) => doc.host.__kelvarisRelayDeliver(JSON.stringify(data));
  deliver({kind: 'kelvaris.browser', requestId: 'nobody', event: 'tabs', n: 1});
  deliver({kind: 'kelvaris.browser', requestId: 'nobody', n: 2});
  unsubscribe();
  deliver({kind: 'kelvaris.browser', event: 'tabs', n: 3});
  assert.deepEqual(seen, [1]);
});

test('bridge tells the document at once which tab was asked to load', () => {
  const doc = desktopDocument();
  const told = [];
  doc.document.addEventListener('kelvaris-browser-load', (event) => told.push(event.detail));
  const native = doc.page.kelvarisBrowserNative;
  const cases = [
    ['navigate', {id: 't1', url: 'https://a.example/'}, ['t1']],
    ['back', {id: 't2'}, ['t2']],
    ['forward', {id: 't3'}, ['t3']],
    ['reload', {id: 't4'}, ['t4']],
    ['create', {id: 't5'}, []],
    ['layout', {id: 't6', visible: true}, []],
    ['stop', {id: 't7'}, []],
    ['navigate', {id: 7, url: 'https://a.example/'}, []],
    ['navigate', null, []],
  ];
  for (const [action, args, expected] of cases) {
    told.length = 0;
    native.call(action, args).catch(() => {});
    assert.deepEqual(told, expected, action + ' ' + JSON.stringify(args));
  }
  // Every call still goes to the host.
  assert.equal(doc.posted.length, cases.length);
});

test('bridge object cannot be replaced or listed', () => {
  const doc = desktopDocument();
  const descriptor = Object.getOwnPropertyDescriptor(doc.page, 'kelvarisBrowserNative');
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.enumerable, false);
  assert.equal(descriptor.configurable, false);
  assert.ok(Object.isFrozen(descriptor.value));
});

test('look-alike: no chrome.webview, desktop flag only on the app origin', async () => {
  const doc = desktopDocument();
  const {page} = doc;
  assert.equal(page.chrome.webview, undefined);
  assert.equal(page.chrome.app.isInstalled, false);
  assert.equal(page.chrome.app.runningState(), 'cannot_run');
  assert.equal(page.chrome.loadTimes().connectionInfo, 'h2');
  assert.equal(page.chrome.csi().tran, 15);
  assert.equal(page.__kelvarisDesktopProfile, true);
  assert.equal(Object.getOwnPropertyDescriptor(page, '__kelvarisDesktopProfile').writable, false);
  const ua = page.navigator.userAgentData;
  assert.deepEqual(Array.from(ua.brands, (b) => b.version), ['120', '120', '24']);
  assert.equal((await ua.getHighEntropyValues(['x'])).uaFullVersion, '120.0.0.0');
  assert.equal(page.navigator.webdriver, undefined);

  const foreign = makeDocument({origin: 'http://127.0.0.1:43210'});
  vm.runInContext(lookalike('131', 4321), foreign.page);
  assert.equal(foreign.page.__kelvarisDesktopProfile, undefined);
  assert.equal(foreign.page.navigator.userAgentData.brands[0].version, '131');
});

test('title bar presses ask the host to move the window', () => {
  const doc = makeDocument();
  run(doc.host, 'title_bar_drag.js');
  const [{fn: onMouseDown}] = doc.host.listeners.filter((l) => l.type === 'mousedown');
  const element = (tagName, parent, attrs = {}) => ({
    tagName, parentElement: parent, nodeType: 1, id: attrs.id || '',
    isContentEditable: false, getAttribute: (name) => attrs[name] ?? null,
  });
  const body = element('BODY', null);
  const bar = element('HEADER', body, {id: 'topBar'});
  const title = element('SPAN', bar);
  const button = element('BUTTON', bar);
  const icon = element('SVG', button);
  const badge = element('DIV', bar, {style: 'app-region: no-drag'});
  const custom = element('DIV', body, {style: 'height:20px; -webkit-app-region: drag'});
  const content = element('MAIN', body, {id: 'mainCanvas'});
  const cases = [
    [bar, 0, 1, true],
    [title, 0, 1, true],
    [custom, 0, 1, true],
    [title, 2, 1, false],  // right button
    [title, 0, 2, false],  // second click of a double click
    [icon, 0, 1, false],   // inside a button
    [badge, 0, 1, false],
    [content, 0, 1, false],
  ];
  for (const [target, button_, detail, drags] of cases) {
    doc.posted.length = 0;
    onMouseDown({target, button: button_, detail});
    assert.deepEqual(doc.posted, drags ? ['{"kind":"kelvaris.window","action":"drag"}'] : [],
                     `${target.tagName} ${button_} ${detail}`);
  }
});
