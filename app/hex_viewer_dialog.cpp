#include "app/hex_viewer_dialog.h"

#include "app/hex_dump.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QPlainTextEdit>
#include <QVBoxLayout>

HexViewerDialog::HexViewerDialog(QWidget *parent, const QString &address, const QByteArray &data)
    : QDialog(parent)
{
    resize(600, 400);
    auto *layout = new QVBoxLayout(this);
    text_view = new QPlainTextEdit(this);
    text_view->setReadOnly(true);
    QFont font(QStringLiteral("Consolas"), 10);
    // The dump only lines up in a fixed-pitch font; where Consolas is missing
    // the hint makes the font matcher pick a monospace family instead.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    text_view->setFont(font);
    text_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(text_view);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    update_content(address, data);
}

void HexViewerDialog::update_content(const QString &address, const QByteArray &data)
{
    setWindowTitle(QStringLiteral("Packet from %1").arg(address));
    text_view->setPlainText(format_hex_dump(data));
}
