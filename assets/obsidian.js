// The vault notes panel and note references. The page calls the factory once
// with {state, saveAll, showToast, renderMarkdown, copyText, createNewChat}.
window.KelvarisObsidian = function KelvarisObsidian(api) {
  return { api };
};
