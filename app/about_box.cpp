#include "app/about_box.h"

#include "app/documentation_url.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

bool open_documentation(QWidget *parent, const QString &guide_path, const UrlOpener &open_url)
{
    if (open_url(QUrl(documentation_url(guide_path))))
        return true;
    QMessageBox box(QMessageBox::Information, QStringLiteral("Cannot Open the User Guide"),
                    QStringLiteral("No web browser could be started for the user guide. It is the file\n\n%1\n\n"
                                   "Open it in a web browser.")
                        .arg(QDir::toNativeSeparators(guide_path)),
                    QMessageBox::Ok, parent);
    // A path is shown as written, never as markup, and can be copied.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
    return false;
}

AboutBox::AboutBox(QWidget *parent, const QString &version, const QString &guide_path, UrlOpener open_url)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("About Gravelin"));

    auto *icon_label = new QLabel(this);
    if (parent && !parent->windowIcon().isNull())
        icon_label->setPixmap(parent->windowIcon().pixmap(64, 64));
    icon_label->setAlignment(Qt::AlignTop);

    text_label = new QLabel(this);
    text_label->setTextFormat(Qt::RichText);
    text_label->setText(QStringLiteral("<h3>Gravelin %1</h3>"
                                       "<p>Checks the delivery of IPv4 multicast to this host.</p>"
                                       "<p>Copyright &copy; The Gravelin authors<br>"
                                       "Released under the MIT licence.</p>"
                                       "<p>Built with Qt %2, running on Qt %3.</p>")
                            .arg(version.toHtmlEscaped(), QStringLiteral(QT_VERSION_STR), QString::fromLatin1(qVersion())));
    text_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The link goes through open_documentation rather than the label's own
    // opener, so a desktop without a browser still learns where the guide is.
    guide_label = new QLabel(this);
    guide_label->setTextFormat(Qt::RichText);
    // The palette's link blue is unreadable on the dark theme's background;
    // the theme's text colour, known once the window's sheet has styled the
    // label, says which of two blues reads on it.
    guide_label->ensurePolished();
    const bool dark_background = guide_label->palette().color(QPalette::WindowText).lightness() > 128;
    guide_label->setText(QStringLiteral("<p>User guide: <a href=\"%1\" style=\"color: %3\">%2</a></p>")
                             .arg(documentation_url(guide_path).toHtmlEscaped(),
                                  QDir::toNativeSeparators(guide_path).toHtmlEscaped(),
                                  QLatin1String(dark_background ? "#8ab4f8" : "#1a5fb4")));
    guide_label->setOpenExternalLinks(false);
    guide_label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    guide_label->setWordWrap(true);
    connect(guide_label, &QLabel::linkActivated, this,
            [this, guide_path, open_url](const QString &) { open_documentation(this, guide_path, open_url); });

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto *text_column = new QVBoxLayout;
    text_column->addWidget(text_label);
    text_column->addWidget(guide_label);
    auto *row = new QHBoxLayout;
    row->addWidget(icon_label);
    row->addLayout(text_column, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // Wide enough that the guide's usual path stays on one or two lines.
    setMinimumWidth(520);
}
