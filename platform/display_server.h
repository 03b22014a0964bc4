#pragma once

namespace platform {

// Whether a window needs a display server that may be missing (X or Wayland on
// Linux, absent over SSH); on Windows the system's own window platform is
// always there.
bool window_needs_display_server();

} // namespace platform
