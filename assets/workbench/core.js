// The right-hand workspace panel: tabs, terminals, files, browser tabs and the
// access policy. The page calls the factory once with the functions it shares.
window.KelvarisWorkbench = function KelvarisWorkbench(api) {
  const wb = { api };
  wb.terminals = workbenchTerminals(wb);
  wb.browsers = workbenchBrowsers(wb);
  return {
    api,
    currentFolder() {
      return "";
    },
  };
};
