/*
 * Answers false at once, without asking the system anything.
 */
#include "platform/display_server.h"

bool platform::window_needs_display_server()
{
    return false;
}
