#pragma once

#include <QString>

// "file:///" and the guide's path with backslashes turned into forward slashes
// (C:\Temp\res\help\user_guide.html -> file:///C:/Temp/res/help/user_guide.html).
// A Unix absolute path gives file:///tmp/..., not file:////tmp/..., which
// browsers would read as a network share.
QString documentation_url(const QString &guide_path);
