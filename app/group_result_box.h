#pragma once

#include "app/start_request.h"
#include "workers/multicast_group_control.h"

#include <QList>

#include <QString>

// Title and text of the critical box that shows a failed join or leave.
struct GroupResultBox {
    QString title;
    QString message;
};
// A join refused with 10048 (the system's "Address already in use") gets plain
// words: another program holds the port exclusively, and how to find it.
GroupResultBox group_result_box(const GroupResult &result, const SystemWords &words = host_system_words());
// One box for the sources of one source join that the system refused alike
// (the first result's code), naming every one of them.
GroupResultBox refused_sources_box(const QList<GroupResult> &refused, const SystemWords &words = host_system_words());
