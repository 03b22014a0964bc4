#pragma once

// The version shown in the window title.
inline constexpr const char APP_VERSION[] = "v0.0.1";
