#include "platform/free_memory.h"

#include <malloc.h>

namespace platform {

// glibc gives whole free pages inside its heap back (madvise) only on request.
void return_free_memory() { ::malloc_trim(0); }

} // namespace platform
