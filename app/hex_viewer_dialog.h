#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>

class QPlainTextEdit;

// Non-modal viewer of one sender's latest datagram as a hex dump.
class HexViewerDialog : public QDialog {
    Q_OBJECT
public:
    HexViewerDialog(QWidget *parent, const QString &address, const QByteArray &data);

    void update_content(const QString &address, const QByteArray &data);

    QPlainTextEdit *text_view = nullptr;
};
