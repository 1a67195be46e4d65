/*
 * Keeps one window control for the whole process, swapped and read under a mutex.
 */
#include "host/server/window_seam.h"

#include <mutex>

namespace kelvaris {
namespace {
std::mutex control_mutex;
std::shared_ptr<MainWindowControl> current_control;
}  // namespace

void set_main_window_control(std::shared_ptr<MainWindowControl> control) {
  std::lock_guard<std::mutex> lock(control_mutex);
  current_control = std::move(control);
}

std::shared_ptr<MainWindowControl> get_main_window_control() {
  std::lock_guard<std::mutex> lock(control_mutex);
  // The copied pointer keeps the control alive after unlocking, even if it is replaced meanwhile.
  return current_control;
}

}  // namespace kelvaris
