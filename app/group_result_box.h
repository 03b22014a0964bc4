#pragma once

#include "workers/multicast_group_control.h"

#include <QString>

// Title and text of the critical box that shows a failed join or leave.
struct GroupResultBox {
    QString title;
    QString message;
};
GroupResultBox group_result_box(const GroupResult &result);
