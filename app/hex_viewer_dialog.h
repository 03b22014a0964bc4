#pragma once

#include <QByteArray>
#include <QDialog>
#include <cstdint>
#include <QFont>
#include <QString>

class QLabel;
class QPlainTextEdit;

// "Consolas" at 10 points, or a fixed-pitch family where that one is missing.
QFont hex_dump_font();
bool is_monospaced(const QFont &font);

// Non-modal viewer of one sender's latest datagram as a hex dump.
class HexViewerDialog : public QDialog {
    Q_OBJECT
public:
    HexViewerDialog(QWidget *parent, const QString &address, const QByteArray &data);

    void update_content(const QString &address, const QByteArray &data);
    // `length` is the datagram's true length, which is more than the bytes
    // shown when it was cut; `summary` names the flow's kind and figures.
    void update_content(const QString &address, const QByteArray &data, std::uint64_t length,
                        const QString &summary);

    QLabel *summary_label = nullptr;  // the line above the dump
    QPlainTextEdit *text_view = nullptr;

private:
    void fit_width_to(const QString &dump);
};
