#pragma once

// The index the system gives an adapter now, looked up by its name: what
// tells an adapter that was deleted and made again under the same name (it
// gets a new index) from one that only went down and up (it keeps its index).

#include <string>

namespace platform {

// The index of the adapter of this name (Linux: the device name, "eth0";
// Windows: the adapter's description, as the adapter list shows it), whether
// or not it is up or has addresses; 0 when no adapter has that name.
unsigned adapter_index_by_name(const std::string &name);

} // namespace platform
