#pragma once

#include <QString>

// The file URL of the guide, built by Qt's own file-URL rules so that every
// character of the folder survives: C:\Users\C#Dev\... gives
// file:///C:/Users/C%23Dev/..., a '?' becomes %3F and a '%' becomes %25.
// Backslashes count as separators on every platform. A Unix absolute path gives
// file:///tmp/..., and a network path (\\server\share\...) keeps the form
// file://///server/share/... that browsers read as a share.
QString documentation_url(const QString &guide_path);
