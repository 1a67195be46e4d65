// The desktop fetch wrapper (profile header on "/api/" calls) and the relay
// client that sends provider calls through the native HTTP client.

if (DESKTOP_PROFILE) {
  Object.defineProperty(window, "__kelvarisProfileVersion", {
    get: () => desktopProfileVersion,
    configurable: false,
  });
  const nativeFetch = window.fetch.bind(window);
  window.fetch = function kelvarisFetch(input, init) {
    let target;
    try {
      target = new URL(typeof input === "string" || input instanceof URL ? String(input) : input.url, location.href);
    } catch {
      return nativeFetch(input, init);
    }
    if (target.origin !== location.origin || !target.pathname.startsWith("/api/") || !desktopProfileVersion) {
      return nativeFetch(input, init);
    }
    const source = init && init.headers !== undefined ? init.headers : input instanceof Request ? input.headers : undefined;
    const headers = new Headers(source || undefined);
    if (!headers.has("X-Kelvaris-Profile")) headers.set("X-Kelvaris-Profile", desktopProfileVersion);
    return nativeFetch(input, Object.assign({}, init || {}, { headers }));
  };
}

async function viaCppProxy(url, options) {
  const opts = options || {};
  const payload = {
    url: String(url),
    method: opts.method || "GET",
    headersText: relayHeaderText(opts.headers),
    bodyText: opts.body || "",
    proxyUrl: isRelayLoopbackUrl(url) ? "" : state.proxyUrl || "",
    timeoutMs: opts.timeoutMs || 120000,
    followRedirects: opts.redirect !== "error",
  };
  const res = await fetch("/api/proxy", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
    signal: opts.signal,
  });
  const reply = await res.json();
  return relayResultToResponse(reply);
}

async function smartFetchJson(url, options) {
  const opts = options || {};
  const desktop = isCppDesktop;
  if (desktop && isLoopbackUrl(url)) return viaCppProxy(url, opts);
  const captureOnly = !!opts.captureHeaders && /^https:/i.test(String(url)) && desktop;
  const relayWanted = !!state.proxyUrl || isRelayOnlyHost(url);
  if (desktop && (relayWanted || captureOnly)) {
    try {
      return await viaCppProxy(url, opts);
    } catch (err) {
      if (isAbortError(err)) throw err;
      if (relayWanted) throw err;
    }
  }
  const direct = Object.assign({}, opts);
  delete direct.timeoutMs;
  delete direct.captureHeaders;
  let res;
  try {
    res = await fetch(url, direct);
  } catch (err) {
    if (isAbortError(err)) throw err;
    if (desktop) return viaCppProxy(url, opts);
    throw err;
  }
  const text = await res.text();
  const headers = {};
  res.headers.forEach((value, name) => {
    headers[name.toLowerCase()] = value;
  });
  return { ok: res.status >= 200 && res.status <= 299, status: res.status, data: parseJsonBody(text), headers };
}
