#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>
#include <functional>

class QLabel;

// Hands a URL to the desktop; true when something took it. The window passes
// QDesktopServices::openUrl, tests pass a stand-in that can refuse.
using UrlOpener = std::function<bool(const QUrl &url)>;

// Opens the user guide at guide_path in the default browser. When nothing
// takes the URL (no browser, no xdg-open), says where the guide is in an
// information box on parent, so the user can open the file by hand; silence
// there left the user pressing F1 with nothing happening. A missing file is
// not checked here: the browser reports that one itself. Returns whether the
// guide was handed over.
bool open_documentation(QWidget *parent, const QString &guide_path, const UrlOpener &open_url);

// Help > About Gravelin: name and version, copyright, licence, the Qt it runs
// on and a link to the user guide, which opens through open_documentation.
class AboutBox : public QDialog {
    Q_OBJECT
public:
    AboutBox(QWidget *parent, const QString &version, const QString &guide_path, UrlOpener open_url);

    QLabel *text_label = nullptr;   // name, version, copyright, licence
    QLabel *guide_label = nullptr;  // the link to the guide
};
