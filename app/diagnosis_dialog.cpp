/*
 * Runs the checks for one group on a worker thread and shows the outcome as a status line above a
 * read-only report. look() stores the request, starts the thread and returns; progress and the
 * finished diagnosis come back as queued calls, so the widgets and done_ are touched on the
 * dialog's own thread only. show_waiting() and show_diagnosis() fill the same widgets for a look
 * made elsewhere. The stored request is what Look Again repeats.
 */
#include "app/diagnosis_dialog.h"

#include "platform/ipv4_text.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

DiagnosisDialog::DiagnosisDialog(QWidget *parent)
    : QDialog(parent), status_(new QLabel(this)), report_(new QPlainTextEdit(this)),
      copy_(new QPushButton(tr("Copy"), this)), again_(new QPushButton(tr("Look Again"), this))
{
    setWindowTitle(tr("Why Does Nothing Arrive"));
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    report_->setReadOnly(true);
    report_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->addButton(copy_, QDialogButtonBox::ActionRole);
    buttons->addButton(again_, QDialogButtonBox::ActionRole);
    // There is nothing to copy or repeat yet; show_diagnosis() turns these on.
    copy_->setEnabled(false);
    again_->setEnabled(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(copy_, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(report_text()); });
    connect(again_, &QPushButton::clicked, this, [this] {
        if (request_)
            look(*request_);
    });
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(status_);
    layout->addWidget(report_, 1);
    layout->addWidget(buttons);
    resize(760, 560);
}

// A std::thread destroyed while joinable ends the program, so destroying the dialog during a look
// blocks here until the checks finish.
DiagnosisDialog::~DiagnosisDialog()
{
    // The checks end within their listening time and the commands' limits.
    if (worker_.joinable())
        worker_.join();
}

// Tests group, port and adapter in that order and reports only the first that fails. *why is
// written only then, so it must point to a string.
std::optional<platform::DiagnosisRequest> DiagnosisDialog::request_for(const QString &group, const QString &port,
                                                                      const QString &adapter, QString *why)
{
    const std::optional<std::uint32_t> address = platform::parse_dotted_ipv4(group.trimmed().toStdString());
    bool port_ok = false;
    const uint port_number = port.trimmed().toUInt(&port_ok);
    if (!address || !platform::is_multicast_ipv4(*address)) {
        *why = tr("Type the group to look at, such as 239.254.12.16, in the Multicast Group box.");
        return std::nullopt;
    }
    // Empty text or letters clear port_ok; 65536 parses but fails the range, so the cast to
    // quint16 below loses nothing.
    if (!port_ok || port_number < 1 || port_number > 65535) {
        *why = tr("Choose the UDP port the group is sent to (1 to 65535).");
        return std::nullopt;
    }
    if (adapter.isEmpty()) {
        *why = tr("Choose the adapter the group should arrive on.");
        return std::nullopt;
    }
    platform::DiagnosisRequest request;
    request.group = platform::format_ipv4(*address);
    request.port = quint16(port_number);
    request.adapter = adapter.toStdString();
    return request;
}

void DiagnosisDialog::say(const QString &text) { status_->setText(text); }

void DiagnosisDialog::look(const platform::DiagnosisRequest &request)
{
    if (looking())
        return;
    // A finished thread stays joinable until it is joined, and assigning over a joinable
    // std::thread would end the program.
    if (worker_.joinable())
        worker_.join();
    request_ = request;
    done_ = false;
    copy_->setEnabled(false);
    again_->setEnabled(false);
    report_->clear();
    setWindowTitle(tr("Why Does Nothing Arrive: %1 port %2 on %3")
                       .arg(QString::fromStdString(request.group))
                       .arg(request.port)
                       .arg(QString::fromStdString(request.adapter)));
    say(tr("Looking…"));
    // The dialog waits for the thread before it goes, so `this` outlives it;
    // what it hands over is queued to the dialog's own thread.
    worker_ = std::thread([this, request] {
        // This part runs on the worker. The progress callback copies its text into the queued
        // call, which may run after the callback has returned.
        const platform::DiagnosisFacts facts = platform::collect_diagnosis_facts(request, [this](const std::string &text) {
            QMetaObject::invokeMethod(this, [this, text] { say(tr("Waiting: %1").arg(QString::fromStdString(text))); },
                                      Qt::QueuedConnection);
        });
        const engine::Diagnosis diagnosis = engine::diagnose(request, facts);
        // done_ is set first, so looking() is already false when diagnosed is emitted and a
        // handler may start another look.
        QMetaObject::invokeMethod(this, [this, diagnosis] {
            done_ = true;
            show_diagnosis(diagnosis);
            emit diagnosed(diagnosis);
        }, Qt::QueuedConnection);
    });
}

void DiagnosisDialog::show_waiting(const platform::DiagnosisRequest &request, const QString &text)
{
    // A look of this dialog's own keeps the widgets; outside progress is dropped until it ends.
    if (looking())
        return;
    request_ = request;
    copy_->setEnabled(false);
    again_->setEnabled(false);
    report_->clear();
    setWindowTitle(tr("Why Does Nothing Arrive: %1 port %2 on %3")
                       .arg(QString::fromStdString(request.group))
                       .arg(request.port)
                       .arg(QString::fromStdString(request.adapter)));
    say(text.isEmpty() ? tr("Looking…") : tr("Waiting: %1").arg(text));
}

void DiagnosisDialog::show_diagnosis(const engine::Diagnosis &diagnosis)
{
    setWindowTitle(tr("Why Does Nothing Arrive: %1 port %2 on %3").arg(diagnosis.group).arg(diagnosis.port).arg(diagnosis.adapter));
    // The bold tag makes the label read its text as HTML, so a '<' in the phrase must be escaped
    // to show as itself.
    say(QStringLiteral("<b>%1</b>").arg(diagnosis.phrase.toHtmlEscaped()));
    report_->setPlainText(engine::diagnosis_text(diagnosis));
    copy_->setEnabled(true);
    // A diagnosis shown without an earlier look() or show_waiting() leaves no request to repeat.
    again_->setEnabled(request_.has_value());
}

QString DiagnosisDialog::report_text() const { return report_->toPlainText(); }

QString DiagnosisDialog::status_text() const { return status_->text(); }
