#pragma once

#include "workers/interface_config.h"

#include <QObject>

// The interface monitor's signal carrier. Created on the GUI thread, so a
// delivery from the monitor's thread reaches the window through its event queue.
class WorkerSignals : public QObject {
    Q_OBJECT
signals:
    void interfaces(const QList<InterfaceConfig> &interface_list);
};
