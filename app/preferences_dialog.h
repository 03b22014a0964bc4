#pragma once

#include <QDialog>
#include <functional>

class QComboBox;

// File > Preferences: the theme selector. Every change applies (and saves) at
// once through on_theme_changed; closing keeps the last choice.
class PreferencesDialog : public QDialog {
    Q_OBJECT
public:
    PreferencesDialog(QWidget *parent, int current_palette_index,
                      std::function<void(const QString &theme_name)> on_theme_changed);

    QComboBox *palette_cmb = nullptr;
};
