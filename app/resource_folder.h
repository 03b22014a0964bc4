#pragma once

#include <QString>

// The folder that holds the program's resource files (icon/, help/). The files
// are built into the program and unpacked at start into the user's cache folder
// (one folder per version, reused), so the program finds them from whatever
// folder it was started; if unpacking fails, the current working directory is used.
QString unpack_resources();

// The resource folder chosen at start (unpack_resources); the current working
// directory before that.
QString resource_folder();
