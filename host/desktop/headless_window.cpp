#include "host/desktop/headless_window.h"

#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>

#include "host/core/file_dialog.h"
#include "host/core/helpers.h"
#include "host/server/window_seam.h"

namespace kelvaris {
namespace {

class FileBackedWindow final : public MainWindowControl {
 public:
  explicit FileBackedWindow(std::string path) : path_(std::move(path)) {}

  WindowReport apply_action(std::string_view action) override {
    std::lock_guard<std::mutex> lock(mutex_);
    nlohmann::json state = load();
    state["actions"].push_back(std::string(action));
    if (action == "minimize") {
      state["minimized"] = true;
    } else if (action == "maximize") {
      state["maximized"] = !flag(state, "maximized");
      state["minimized"] = false;
    } else if (action == "close") {
      state["closeRequested"] = true;
    } else if (action == "drag") {
      // Like the real window: a maximised window is restored only once the
      // mouse really moves it, which never happens here.
      state["dragStarted"] = true;
    } else if (action == "notopmost") {
      state["notTopmost"] = true;
    }
    save_file_atomically(path_,
                         state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return {true, flag(state, "maximized")};
  }

  bool ask_question(std::string_view caption, std::string_view text) override {
    nlohmann::json state;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state = load();
      if (!state.contains("questions") || !state["questions"].is_array())
        state["questions"] = nlohmann::json::array();
      state["questions"].push_back({{"caption", caption}, {"text", text}});
      save_file_atomically(path_,
                           state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // The user takes a while to answer; the lock is not held meanwhile.
    const auto delay = state.find("questionDelayMs");
    if (delay != state.end() && delay->is_number_integer() && delay->get<int64_t>() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->get<int64_t>()));
    const auto answer = state.find("questionAnswer");
    return answer != state.end() && *answer == "yes";
  }

  WindowReport report() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return {true, flag(load(), "maximized")};
  }

 private:
  nlohmann::json load() const {
    nlohmann::json state = nlohmann::json::parse(load_file_bytes(path_), nullptr, false);
    if (!state.is_object()) state = nlohmann::json::object();
    if (!state.contains("actions") || !state["actions"].is_array())
      state["actions"] = nlohmann::json::array();
    return state;
  }

  static bool flag(const nlohmann::json& state, const char* key) {
    const auto it = state.find(key);
    return it != state.end() && it->is_boolean() && it->get<bool>();
  }

  std::string path_;
  std::mutex mutex_;
};

// A file dialog answered from a JSON file {"answer": path or null} (or
// {"cannotOpen": true}), read at each request; every request is appended to
// its "requests" list.
FileDialogRunner file_backed_dialog(std::string path) {
  auto mutex = std::make_shared<std::mutex>();
  return [path = std::move(path), mutex](const FileDialogRequest& request) -> FileDialogResult {
    std::lock_guard<std::mutex> lock(*mutex);
    nlohmann::json state = nlohmann::json::parse(load_file_bytes(path), nullptr, false);
    if (!state.is_object()) state = nlohmann::json::object();
    if (!state.contains("requests") || !state["requests"].is_array())
      state["requests"] = nlohmann::json::array();
    state["requests"].push_back(file_dialog_request_json(request));
    save_file_atomically(path, state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto cannot_open = state.find("cannotOpen");
    if (cannot_open != state.end() && cannot_open->is_boolean() && cannot_open->get<bool>())
      return {FileDialogOutcome::cannot_open, {}};
    const auto answer = state.find("answer");
    if (answer == state.end() || !answer->is_string()) return {};
    return {FileDialogOutcome::chosen, answer->get<std::string>()};
  };
}

}  // namespace

void install_headless_dialog_from_env() {
  const char* path = std::getenv("KELVARIS_FAKE_DIALOG");
  if (path == nullptr || *path == '\0') return;
  set_file_dialog_runner(file_backed_dialog(path));
}

void install_headless_window_from_env() {
  const char* path = std::getenv("KELVARIS_FAKE_WINDOW");
  if (path == nullptr || *path == '\0') return;
  set_main_window_control(std::make_shared<FileBackedWindow>(path));
}

}  // namespace kelvaris
