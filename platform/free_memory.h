#pragma once

// Hands memory the program freed back to the system, where the allocator
// would otherwise keep it for later: after thousands of small buffers are
// freed among others still in use, the process's resident size drops only
// once this is asked for.
namespace platform {

void return_free_memory();

} // namespace platform
