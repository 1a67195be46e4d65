// The right-hand workspace panel: tabs, terminals, files, browser tabs and the
// access policy. The page calls the factory once with the functions it shares.
window.KelvarisWorkbench = function KelvarisWorkbench(api) {
  return {
    api,
    currentFolder() {
      return "";
    },
  };
};
