#pragma once

// Why… : the diagnosis of one group, shown check by check with its verdict,
// evidence and what to do, copyable as text for a ticket. The looking (a few
// seconds of listening, the counters, the firewall's rules) runs on a thread
// of its own while the dialog says what it is waiting for.

#include "engine/diagnosis.h"

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <thread>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class DiagnosisDialog : public QDialog {
    Q_OBJECT

public:
    // Shows nothing yet; look() starts the checks, show_diagnosis() shows ready ones.
    explicit DiagnosisDialog(QWidget *parent = nullptr);
    ~DiagnosisDialog() override;

    // The request for what the window's selectors show; empty with *why
    // filled when they do not name a group, a port and an adapter.
    static std::optional<platform::DiagnosisRequest> request_for(const QString &group, const QString &port,
                                                                 const QString &adapter, QString *why);

    void look(const platform::DiagnosisRequest &request);
    void show_diagnosis(const engine::Diagnosis &diagnosis);
    // For a look that runs elsewhere (the window's own, started on a silent
    // group): what it is waiting for now; show_diagnosis() follows. Look
    // Again then asks for `request` itself.
    void show_waiting(const platform::DiagnosisRequest &request, const QString &text);

    QString report_text() const;
    QString status_text() const;
    bool looking() const { return worker_.joinable() && !done_; }

signals:
    void diagnosed(const engine::Diagnosis &diagnosis);

private:
    void say(const QString &text);

    QLabel *status_;
    QPlainTextEdit *report_;
    QPushButton *copy_;
    QPushButton *again_;
    std::optional<platform::DiagnosisRequest> request_;
    std::thread worker_;
    bool done_ = false;
};
