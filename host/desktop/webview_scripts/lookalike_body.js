  try {
    const t = () => performance.timeOrigin / 1000;
    const look = {
      app: {
        InstallState: {DISABLED: 'disabled', INSTALLED: 'installed', NOT_INSTALLED: 'not_installed'},
        RunningState: {CANNOT_RUN: 'cannot_run', READY_TO_RUN: 'ready_to_run', RUNNING: 'running'},
        isInstalled: false,
        getDetails: () => null,
        getIsInstalled: () => false,
        runningState: () => 'cannot_run',
      },
      loadTimes: () => ({
        requestTime: t(), startLoadTime: t(), commitLoadTime: t(), finishDocumentLoadTime: t(),
        finishLoadTime: t(), firstPaintTime: t(), firstPaintAfterLoadTime: 0,
        navigationType: 'Other', wasFetchedViaSpdy: true, wasNpnNegotiated: true,
        npnNegotiatedProtocol: 'h2', wasAlternateProtocolAvailable: false, connectionInfo: 'h2',
      }),
      csi: () => ({
        startE: performance.timeOrigin,
        onloadT: performance.timeOrigin + performance.now(),
        pageT: performance.now(),
        tran: 15,
      }),
    };
    Object.defineProperty(window, 'chrome', {value: look, configurable: true, writable: true});
  } catch (_) {
    try { delete window.chrome.webview; } catch (_) {}
  }
  try {
    const brands = [
      {brand: 'Chromium', version: major},
      {brand: 'Google Chrome', version: major},
      {brand: 'Not.A/Brand', version: '24'},
    ];
    const data = {
      brands,
      mobile: false,
      platform: 'Windows',
      toJSON: () => ({brands, mobile: false, platform: 'Windows'}),
      getHighEntropyValues: async () => ({
        brands,
        fullVersionList: [
          {brand: 'Chromium', version: major + '.0.0.0'},
          {brand: 'Google Chrome', version: major + '.0.0.0'},
          {brand: 'Not.A/Brand', version: '24.0.0.0'},
        ],
        mobile: false,
        platform: 'Windows',
        platformVersion: '15.0.0',
        architecture: 'x86',
        bitness: '64',
        model: '',
        uaFullVersion: major + '.0.0.0',
        wow64: false,
      }),
    };
    Object.defineProperty(Navigator.prototype, 'userAgentData', {get: () => data, configurable: true});
  } catch (_) {}
  try {
    Object.defineProperty(navigator, 'webdriver', {get: () => undefined, configurable: true});
  } catch (_) {}
})();
