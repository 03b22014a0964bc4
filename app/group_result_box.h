#pragma once

#include "workers/multicast_group_control.h"

#include <QString>

// Title and text of the critical box that shows a failed join or leave.
struct GroupResultBox {
    QString title;
    QString message;
};
// A join refused with 10048 (the system's "Address already in use") gets plain
// words: another program holds the port exclusively, and how to find it.
GroupResultBox group_result_box(const GroupResult &result);
