// Browser tabs: the native browser view placed over a rectangle of the panel.
function workbenchBrowsers(wb) {
  void wb;
  return {};
}
