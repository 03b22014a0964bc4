/*
 * Builds a modal dialog with one theme selector and a Close button; each new choice goes to the
 * caller's callback as the theme's name, and the dialog itself stores nothing.
 */
#include "app/preferences_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

PreferencesDialog::PreferencesDialog(QWidget *parent, int current_palette_index,
                                     std::function<void(const QString &)> on_theme_changed)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Preferences"));
    setModal(true);
    auto *layout = new QVBoxLayout(this);
    auto *theme_box = new QGroupBox(QStringLiteral("Theme"), this);
    auto *theme_layout = new QHBoxLayout(theme_box);
    palette_cmb = new QComboBox(theme_box);
    // The order matters: current_palette_index counts in it, so 0 shows light and 1 shows dark.
    palette_cmb->addItems({QStringLiteral("light"), QStringLiteral("dark")});
    theme_layout->addWidget(palette_cmb);
    palette_cmb->setCurrentIndex(current_palette_index);
    // Connected only now, so showing the stored choice applies and saves nothing.
    connect(palette_cmb, &QComboBox::currentTextChanged, this,
            [on_theme_changed = std::move(on_theme_changed)](const QString &text) { on_theme_changed(text); });
    layout->addWidget(theme_box);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so a click on it arrives as rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::close);
    layout->addWidget(buttons);
}
