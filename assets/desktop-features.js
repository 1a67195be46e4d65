// The sidebar tree, entity actions, the mode menu and the direct subscriptions.
// The page calls the factory once with the functions and state it shares.
window.KelvarisFeatures = function KelvarisFeatures(api) {
  return {
    api,
    toggleMode() {},
  };
};
