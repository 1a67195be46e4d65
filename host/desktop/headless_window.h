#pragma once
// kelvaris-headless has no window. When the environment variable
// KELVARIS_FAKE_WINDOW names a file, it installs a fake main window whose state
// lives in that file as a JSON object, so that tests can set it before a request
// and read it afterwards:
//   "maximized", "minimized", "closeRequested", "dragStarted", "notTopmost": booleans
//   (absent means false), changed by the actions as the real window would be;
//   "actions": every action received, in order (unknown ones too);
//   "questionAnswer": "yes" or "no", how every question is answered (absent: No),
//   after "questionDelayMs" milliseconds when given;
//   "questions": every question asked, in order, as {"caption","text"}.
// A missing or unreadable file counts as {} (a normal window). Without the
// variable there is no window.
namespace kelvaris {

void install_headless_window_from_env();

// When KELVARIS_FAKE_DIALOG names a file holding {"answer": path or null}, every
// file dialog answers that path (null: cancelled; {"cannotOpen": true}: the
// dialog could not be opened) and appends its request
// ({"kind","title","suggestedName","filters","defaultExtension"}) to the file's
// "requests" list. Without the variable there is no window: dialogs cancel.
void install_headless_dialog_from_env();

}  // namespace kelvaris
