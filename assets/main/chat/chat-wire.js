// Wires the chat page's controls once the document is in place.
function wireChatPage() {
  wireKeysDialog();
  wirePickers();
  wireComposer();
  wireChats();
}
wireChatPage();
