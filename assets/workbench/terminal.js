// Terminal tabs and embedded terminals, wired to terminal runtime jobs.
function workbenchTerminals(wb) {
  void wb;
  return {};
}
