#pragma once

#include <QString>

// The window's two looks, as widget style sheets compiled into the program.
// Each sheet carries its whole palette (text, backgrounds, selection), so
// setting one on the main window is all a theme change takes: dialogs and
// message boxes the window owns inherit it.
QString dark_style_sheet();
QString light_style_sheet();
