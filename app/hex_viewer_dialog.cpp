/*
 * Shows one datagram as a hex dump in a dialog that can be refilled while it is open. Both
 * update_content overloads end in the longer one, which sets the note, the title and the dump and
 * then widens the window to fit. The font is chosen by measuring candidates, because the columns
 * line up only when the characters are equally wide.
 */
#include "app/hex_viewer_dialog.h"

#include "app/hex_dump.h"
#include "engine/flow_analysis_text.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextDocument>
#include <algorithm>
#include <QVBoxLayout>

bool is_monospaced(const QFont &font)
{
    // Measured rather than asked: some monospace families do not declare it.
    const QFontMetricsF metrics(font);
    // A narrow letter, a wide letter and the dot that the dump prints for unprintable bytes must
    // have exactly the same advance. A width of zero is refused, since it would make any
    // comparison of empty measurements succeed.
    const qreal narrow = metrics.horizontalAdvance(QLatin1Char('i'));
    return narrow > 0 && narrow == metrics.horizontalAdvance(QLatin1Char('W')) &&
           narrow == metrics.horizontalAdvance(QLatin1Char('.'));
}

QFont hex_dump_font()
{
    // The dump only lines up in a fixed-pitch font; where Consolas is missing
    // and the font matcher offers a proportional family, take a fixed one.
    QFont font(QStringLiteral("Consolas"), 10);
    font.setStyleHint(QFont::Monospace);
    if (is_monospaced(font))
        return font;
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(10);
    if (is_monospaced(fixed))
        return fixed;
    // Reached only when both Consolas and the system's fixed font fail the measurement. The
    // declared pitch narrows the list, and measuring still decides.
    for (const QString &family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family)) {
            QFont candidate(family, 10);
            if (is_monospaced(candidate))
                return candidate;
        }
    }
    // Nothing passed: the first choice is returned, so the caller gets a font in any case, though
    // the columns may not line up.
    return font;
}

HexViewerDialog::HexViewerDialog(QWidget *parent, const QString &address, const QByteArray &data)
    : QDialog(parent)
{
    resize(600, 400);
    auto *layout = new QVBoxLayout(this);
    summary_label = new QLabel(this);
    summary_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    summary_label->setWordWrap(true);
    layout->addWidget(summary_label);
    text_view = new QPlainTextEdit(this);
    text_view->setReadOnly(true);
    text_view->setFont(hex_dump_font());
    text_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(text_view);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so pressing it emits rejected.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    // Has to stay last: it fills the label and the view and reads the layout's margins.
    update_content(address, data);
}

void HexViewerDialog::update_content(const QString &address, const QByteArray &data)
{
    // Giving the data's own size as the length keeps the "Showing the first" note away.
    update_content(address, data, std::uint64_t(data.size()), QString());
}

void HexViewerDialog::update_content(const QString &address, const QByteArray &data, std::uint64_t length,
                                     const QString &summary)
{
    QStringList lines;
    if (!summary.isEmpty())
        lines.append(summary);
    // With 256 bytes kept of a 1500-byte datagram the note gives both figures; equal lengths add
    // no line.
    if (length > std::uint64_t(data.size())) {
        lines.append(QStringLiteral("Showing the first %1 of %2 bytes of this datagram.")
                         .arg(QString::fromStdString(engine::grouped_count(std::uint64_t(data.size()))),
                              QString::fromStdString(engine::grouped_count(length))));
    }
    summary_label->setText(lines.join(QLatin1Char('\n')));
    // Hidden when there is nothing to say, so that an empty label takes no room above the dump.
    summary_label->setVisible(!lines.isEmpty());
    setWindowTitle(QStringLiteral("Packet from %1").arg(address));
    const QString dump = format_hex_dump(data);
    text_view->setPlainText(dump);
    fit_width_to(dump);
}

void HexViewerDialog::fit_width_to(const QString &dump)
{
    // Wide enough for a whole line (offset, hex and text columns) in the font
    // the view really got, which may be wider than the one asked for.
    const QFontMetrics metrics(text_view->font());
    int longest = 0;
    for (const QStringView line : QStringView(dump).split(QLatin1Char('\n')))
        longest = std::max(longest, metrics.horizontalAdvance(line.toString()));
    const QMargins margins = layout()->contentsMargins();
    // The scroll bar's size hint is counted even when the bar is not showing, so its later
    // appearance does not cover the end of a line.
    const int needed = longest + 2 * int(text_view->document()->documentMargin()) + 2 * text_view->frameWidth() +
                       text_view->verticalScrollBar()->sizeHint().width() + margins.left() + margins.right() + 4;
    // The window only grows; a width the user enlarged survives the next update.
    if (needed > width())
        resize(needed, height());
}
