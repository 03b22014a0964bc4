/*
 * Picks the shortcut list in such a way that it is never empty.
 */
#include "app/preferences_shortcut.h"

QList<QKeySequence> preferences_shortcuts(const QList<QKeySequence> &platform_bindings)
{
    if (!platform_bindings.isEmpty())
        return platform_bindings;
    return {QKeySequence(Qt::CTRL | Qt::Key_Comma)};
}
