#pragma once

#include <QKeySequence>
#include <QList>

// The shortcuts of File > Preferences: the platform's own binding where it has
// one (Cmd+, on macOS), otherwise Ctrl+, - the key GNOME's guidelines name for
// Preferences and the one cross-platform programs use. Qt's table has no
// Preferences binding for Windows or for any Linux desktop (KDE, GNOME, Xfce
// and the generic theme all give an empty list), and an empty list would leave
// the action without a key at all.
QList<QKeySequence> preferences_shortcuts(
    const QList<QKeySequence> &platform_bindings = QKeySequence::keyBindings(QKeySequence::Preferences));
