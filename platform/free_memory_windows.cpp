#include "platform/free_memory.h"

namespace platform {

// The Windows heap decommits large free ranges by itself.
void return_free_memory() {}

} // namespace platform
