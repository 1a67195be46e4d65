#pragma once
// Whether the display the window is on draws with a GPU. The view lets WebKit
// composite on the GPU only then: through a software GL (as on a virtual
// display such as Xvfb) every frame of the page costs several times more CPU
// than drawing it without GL.
#include <functional>
#include <optional>

namespace kelvaris {

// Starts the probe on a thread of its own, so that it never delays the
// start-up. Call once on the main thread, after GTK is up.
void start_gpu_probe();
// The answer once the probe has finished (true: a GL context on the display
// reports a hardware renderer); nothing before. Main thread only.
std::optional<bool> gpu_probe_answer();
// Called on the main thread when the answer arrives (not when it is already
// there); null to stop.
void set_gpu_probe_listener(std::function<void(bool)> listener);

}  // namespace kelvaris
