#pragma once

// Shared pieces of the window tests: a private settings folder, captured log
// lines, and answering the modal boxes a handler opens.

#include <QMessageBox>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// The window's widgets that are driven here; the window's header only names them.
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>

// Points APPDATA at a fresh temporary folder for the life of the object.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    QString root() const { return dir_.path(); }
    QString settings_path() const;  // <root>/Gravelin/Gravelin.json

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool had_previous_ = false;
};

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    void clear();
    int count(const QString &line) const { return int(lines().count(line)); }

private:
    mutable QMutex mutex_;
    QStringList lines_;
};

// What a modal box showed before the test answered it.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
};

// Answers every modal message box that opens while it lives with `answer`
// (a standard button, or NoButton to close it with Escape), recording each.
class ModalAnswerer {
public:
    explicit ModalAnswerer(QMessageBox::StandardButton answer = QMessageBox::NoButton);
    ~ModalAnswerer();
    QList<SeenBox> seen() const { return seen_; }

private:
    QMessageBox::StandardButton answer_;
    QList<SeenBox> seen_;
    class QTimer *timer_;
};

class GravelinWindow;

// A window as the program builds it, after its first adapter list and first
// joins listing have been handled (so no first delivery lands mid-test).
std::unique_ptr<GravelinWindow> make_window();

// The index of the loopback adapter in the window's adapter list, -1 if none.
int loopback_index(const GravelinWindow &window);
