// The two themes and the window icon, as compiled into the program's
// resources: the sheets parse, style every kind of widget the window shows
// with readable text, and find every image they name; the icon carries all
// its sizes.

#include "app/theme.h"

#include <QtTest>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

namespace {

// The group selector's own sheet while its text names a joined group.
const QString GROUP_INDICATOR_SHEET = QStringLiteral("background-color: #2e7d32; color: white;");

// Shared by the whole run and filled by catch_style_warnings; a test that judges it must clear it
// first, since messages from earlier windows stay in it.
QStringList style_warnings;
// Set by initTestCase and put back by cleanupTestCase; in between, catch_style_warnings passes
// messages on to it.
QtMessageHandler previous_handler = nullptr;

// Messages known to come from the platform are dropped before anything else, so they reach neither
// the list nor the log. The rest goes on to the former handler, and what is a warning or worse is
// recorded as well.
void catch_style_warnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // The offscreen platform cannot raise, grab or resize to hints; that says
    // nothing about the sheets.
    if (message.startsWith(QLatin1String("This plugin does not support")))
        return;
    // Under wine the message box's standard icon comes back as a handle that
    // wine's own GetIconInfo refuses, and a window's DPI scaling call is one
    // wine does not implement: both are the system's, not the sheet's.
    if (message.startsWith(QLatin1String("QPixmap::fromWinHICON()")) ||
        message.endsWith(QLatin1String("(Call not implemented.)")))
        return;
    // Debug and info output must stay out of the list, because sheet_applies_without_warnings
    // fails a real theme on a single entry.
    if (type != QtDebugMsg && type != QtInfoMsg)
        style_warnings << message;
    if (previous_handler)
        previous_handler(type, context, message);
}

// Turns a row's theme column into sheet text. Only the exact names dark and light are looked up.
QString sheet_for(const QString &theme)
{
    if (theme == QLatin1String("dark"))
        return dark_style_sheet();
    if (theme == QLatin1String("light"))
        return light_style_sheet();
    return theme; // the control rows pass a sheet of their own
}

// Converts an sRGB channel of 0 to 255 into linear light of 0 to 1, since stored values are not
// proportional to brightness: 128 gives about 0.216, not 0.5.
double channel(int value)
{
    const double c = value / 255.0;
    // Close to black the curve is replaced by a straight line: 10 (0.0392) still falls on the
    // line, 11 (0.0431) already on the curve.
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white 1. Green counts most because the eye is most
// sensitive to it.
double luminance(QRgb rgb)
{
    return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
}

// Contrast ratio as the accessibility guidelines define it: 1 to 21.
double contrast(QRgb a, QRgb b)
{
    // The lighter colour always goes on top, so the order of the arguments does not matter. The
    // 0.05 keeps the division defined for black: white on black is 1.05 / 0.05 = 21, and equal
    // colours give 1.
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a user sees in a patch of the screen: its most common colour is the
// background, and the colour standing out most from it is the text (or the
// arrow). Borders are cut off by the caller.
double foreground_contrast(const QImage &patch)
{
    // RGB32 carries no transparency, so pixels that look the same share one key in the map.
    const QImage image = patch.convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    // An image without pixels scores 0, below each minimum, so it fails the caller's check.
    if (counts.empty())
        return 0.0;
    QRgb background = counts.begin()->first;
    int most = 0;
    for (const auto &[rgb, count] : counts)
        if (count > most) {
            // Only a strictly higher count replaces the choice, so on a tie the lowest colour
            // value wins, as the map is sorted by it.
            most = count;
            background = rgb;
        }
    // A colour has a contrast of 1 with itself, so a patch of a single colour, where the text
    // cannot be seen, ends at 1 and misses the minimum.
    double best = 1.0;
    // The strongest contrast is taken, not an average, because smoothed glyph edges blend into the
    // background and would pull the value down.
    for (const auto &entry : counts)
        best = std::max(best, contrast(entry.first, background));
    return best;
}

// A window with one of every kind of widget the real window and its dialogs
// use, laid out roughly as they are.
struct WidgetZoo {
    // Owns the widgets below directly or through their parents, so the pointers must not be
    // deleted and are valid only as long as the zoo lives.
    QMainWindow window;
    QMenu *menu = nullptr;
    QGroupBox *group = nullptr;
    QFrame *panel = nullptr;
    QLabel *label = nullptr;
    QComboBox *fixed_combo = nullptr;
    QComboBox *disabled_combo = nullptr;
    QComboBox *editable_combo = nullptr;
    QComboBox *group_combo = nullptr;
    QPushButton *button = nullptr;
    QPushButton *disabled_button = nullptr;
    QTreeView *tree = nullptr;
    QStandardItemModel *tree_model = nullptr;
    QTableView *table = nullptr;
    QStandardItemModel *table_model = nullptr;
    QPushButton *view_button = nullptr;
    QPlainTextEdit *text = nullptr;
    QDialog *dialog = nullptr;
    QPushButton *dialog_close = nullptr;
    QMessageBox *message_box = nullptr;

    // Takes the sheet text, not a theme name. When it returns the windows are shown, which patch
    // relies on for the widgets' positions.
    explicit WidgetZoo(const QString &sheet)
    {
        menu = window.menuBar()->addMenu(QStringLiteral("File"));
        menu->addAction(QStringLiteral("Preferences"));
        menu->addAction(QStringLiteral("Clear History"));
        menu->addSeparator();
        // Disabled so that a greyed entry can be measured. It is action 3, because the separator
        // counts too: Preferences 0, Clear History 1, separator 2, Exit 3. text_stands_out picks
        // it by that number.
        menu->addAction(QStringLiteral("Exit"))->setEnabled(false);
        window.menuBar()->addMenu(QStringLiteral("Help"))->addAction(QStringLiteral("Documentation"));

        auto *central = new QWidget;
        auto *columns = new QHBoxLayout(central);

        auto *joins = new QGroupBox(QStringLiteral("Current Joins"));
        auto *joins_layout = new QVBoxLayout(joins);
        tree = new QTreeView;
        // setModel does not take ownership, so the view is made the model's parent and frees it.
        tree_model = new QStandardItemModel(tree);
        tree_model->setHorizontalHeaderLabels({QStringLiteral("Scope"), QStringLiteral("References"),
                                               QStringLiteral("Last"), QStringLiteral("Address")});
        auto *node = new QStandardItem(QStringLiteral("eth1 -- ['10.1.1.1']"));
        // The child row is what gives this node a branch arrow for text_stands_out to measure.
        node->appendRow({new QStandardItem(QStringLiteral("0")), new QStandardItem(QStringLiteral("1")),
                         new QStandardItem(QStringLiteral("Yes")), new QStandardItem(QStringLiteral("239.1.1.1"))});
        tree_model->appendRow(node);
        tree_model->appendRow(new QStandardItem(QStringLiteral("lo -- ['127.1.1.1']")));
        for (int i = 0; i < 60; ++i) // enough rows for a scroll bar
            tree_model->appendRow(new QStandardItem(QStringLiteral("filler %1").arg(i)));
        tree->setModel(tree_model);
        // Has to come after setModel, since an index can only be expanded in the view whose model
        // it belongs to.
        tree->expand(tree_model->index(0, 0));
        joins_layout->addWidget(tree);
        joins_layout->addWidget(new QPushButton(QStringLiteral("Refresh")));
        columns->addWidget(joins, 1);

        auto *controls = new QVBoxLayout;
        group = new QGroupBox(QStringLiteral("Open Socket"));
        auto *group_layout = new QVBoxLayout(group);
        panel = new QFrame;
        panel->setFrameShape(QFrame::StyledPanel);
        panel->setFrameShadow(QFrame::Raised);
        auto *panel_layout = new QHBoxLayout(panel);
        label = new QLabel(QStringLiteral("Interface Il1"));
        panel_layout->addWidget(label);
        fixed_combo = new QComboBox;
        fixed_combo->addItems({QStringLiteral("lo -- ['127.1.1.1']"), QStringLiteral("eth1 -- ['10.1.1.1']")});
        panel_layout->addWidget(fixed_combo);
        disabled_combo = new QComboBox;
        disabled_combo->setEditable(true);
        disabled_combo->addItem(QStringLiteral("50111"));
        disabled_combo->setEnabled(false);
        panel_layout->addWidget(disabled_combo);
        button = new QPushButton(QStringLiteral("Start Il1"));
        panel_layout->addWidget(button);
        disabled_button = new QPushButton(QStringLiteral("Leave Il1"));
        disabled_button->setEnabled(false);
        panel_layout->addWidget(disabled_button);
        group_layout->addWidget(panel);

        auto *join_row = new QHBoxLayout;
        editable_combo = new QComboBox;
        editable_combo->setEditable(true);
        editable_combo->addItem(QStringLiteral("239.111.1.1"));
        join_row->addWidget(editable_combo);
        group_combo = new QComboBox;
        group_combo->setEditable(true);
        group_combo->addItem(QStringLiteral("239.111.1.1"));
        // A widget's own sheet is combined with the window's and wins where they differ. The white
        // text must therefore stay readable on green under both themes, and the theme's arrow must
        // stand out on that green.
        group_combo->setStyleSheet(GROUP_INDICATOR_SHEET);
        join_row->addWidget(group_combo);
        group_layout->addLayout(join_row);
        controls->addWidget(group);

        table = new QTableView;
        // The fourth column has an empty title and an empty item, as it only makes room for the
        // View button.
        table_model = new QStandardItemModel(0, 4, table);
        table_model->setHorizontalHeaderLabels({QStringLiteral("Address"), QStringLiteral("Total"),
                                                QStringLiteral("Rate"), QString()});
        table_model->appendRow({new QStandardItem(QStringLiteral("10.1.1.11")), new QStandardItem(QStringLiteral("1.1 MB")),
                                new QStandardItem(QStringLiteral("111.1 KB/s")), new QStandardItem});
        table->setModel(table_model);
        table->verticalHeader()->hide();
        table->verticalHeader()->setDefaultSectionSize(30);
        view_button = new QPushButton(QStringLiteral("View"));
        // The margin lies inside the widget's rectangle, which is why text_stands_out cuts the
        // same 6 and 2 pixels off the sides before it measures.
        view_button->setStyleSheet(QStringLiteral("margin: 2px 6px;"));
        // Needs a valid index of the model already set on the table. The table then owns the
        // button.
        table->setIndexWidget(table_model->index(0, 3), view_button);
        controls->addWidget(table);

        text = new QPlainTextEdit;
        text->setReadOnly(true);
        text->setFont(QFont(QStringLiteral("Consolas"), 10));
        text->setPlainText(QStringLiteral("00000000  49 6c 31  Il1"));
        controls->addWidget(text);
        columns->addLayout(controls);
        // Hands the central widget, and with it what its layouts hold, to the window, which
        // deletes it later.
        window.setCentralWidget(central);

        // Being a child of the window gives the dialog the window's sheet although it is a window
        // of its own; the same holds for the message box.
        dialog = new QDialog(&window);
        dialog->setWindowTitle(QStringLiteral("Preferences"));
        auto *dialog_layout = new QVBoxLayout(dialog);
        auto *theme_box = new QGroupBox(QStringLiteral("Theme"));
        auto *theme_layout = new QHBoxLayout(theme_box);
        theme_layout->addWidget(new QComboBox);
        dialog_layout->addWidget(theme_box);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
        dialog_close = buttons->button(QDialogButtonBox::Close);
        dialog_layout->addWidget(buttons);

        message_box = new QMessageBox(QMessageBox::Critical, QStringLiteral("Already Joined"),
                                      QStringLiteral("You're already joined to 239.1.1.1 Il1."),
                                      QMessageBox::Ignore, &window);

        // One call is enough for the menus, the dialog and the message box too, because a sheet
        // applies to the children of the widget it is set on.
        window.setStyleSheet(sheet);
        window.resize(1000, 700);
        window.show();
        dialog->show();
        message_box->show();
        // popup returns at once, as show does for the dialogs above; exec would hold the
        // constructor until someone closed the menu.
        menu->popup(QPoint(0, 0));
    }

    // The pixels of one widget's inside as it is drawn on its window.
    static QImage patch(QWidget *widget, QRect area, int inset = 3)
    {
        // The whole window is grabbed and the piece cut out of it, so the patch shows the widget
        // together with what its parents paint behind it.
        QWidget *top = widget->window();
        const QImage shot = top->grab().toImage();
        const QPoint origin = widget->mapTo(top, QPoint(0, 0));
        // Moves the area from the widget's coordinates to the window's and trims each side. A 100
        // by 20 area of a widget at (40, 60) with an inset of 3 becomes 94 by 14 at (43, 63).
        // These are used as pixels of the shot, which assumes a device pixel ratio of 1.
        area = area.translated(origin).adjusted(inset, inset, -inset, -inset);
        return shot.copy(area);
    }

    // Takes the whole widget less the default inset of 3, which keeps the border out;
    // foreground_contrast could otherwise take its colour for the text.
    static QImage patch(QWidget *widget) { return patch(widget, widget->rect()); }
};

} // namespace

// The widget tests build a fresh WidgetZoo for each row, so nothing carries over from one theme to
// the next, and judge what is painted rather than what the sheet says. The image and icon tests
// load their pictures directly. The message handler is installed once around all of them.
class TestThemeResources : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void sheet_applies_without_warnings_data();
    void sheet_applies_without_warnings();
    void theme_is_dark_or_light_data();
    void theme_is_dark_or_light();
    void text_stands_out_data();
    void text_stands_out();
    void sheet_images_load_data();
    void sheet_images_load();
    void icon_has_every_size();
    void desktop_icon_is_256_pixels();
};

void TestThemeResources::initTestCase()
{
    // The program's own base style; the sheets are drawn on top of it.
    QApplication::setStyle(QStringLiteral("Fusion"));
    previous_handler = qInstallMessageHandler(catch_style_warnings);
}

void TestThemeResources::cleanupTestCase()
{
    // Messages sent during shutdown must no longer reach style_warnings, a global that is
    // destroyed at exit.
    qInstallMessageHandler(previous_handler);
}

void TestThemeResources::sheet_applies_without_warnings_data()
{
    QTest::addColumn<QString>("theme");
    // True for the control row, whose theme column holds sheet text that sheet_for passes through
    // unchanged.
    QTest::addColumn<bool>("broken");

    QTest::newRow("dark") << QStringLiteral("dark") << false;
    QTest::newRow("light") << QStringLiteral("light") << false;
    // Proves the warning is caught at all: without it a silent handler would
    // pass every sheet.
    QTest::newRow("control: unparsable sheet") << QStringLiteral("QPushButton { color: #ffffff") << true;
}

void TestThemeResources::sheet_applies_without_warnings()
{
    QFETCH(QString, theme);
    QFETCH(bool, broken);

    const QString sheet = sheet_for(theme);
    // An empty sheet parses without a warning, so a missing resource has to be caught by its size.
    // The control sheet is far shorter than 1000 characters and is left out.
    if (!broken)
        QVERIFY2(sheet.size() > 1000, "the sheet is missing from the resources or nearly empty");

    // Must happen before the zoo is built, because setting the sheet can already cause warnings.
    style_warnings.clear();
    {
        // Lives in a block of its own, so that messages from taking the windows down are in the
        // list too before it is judged.
        WidgetZoo zoo(sheet);
        // Polish and paint everything, including the popup and the dialogs,
        // so every rule and every image is looked at.
        for (QWidget *top : {static_cast<QWidget *>(&zoo.window), static_cast<QWidget *>(zoo.menu),
                             static_cast<QWidget *>(zoo.dialog), static_cast<QWidget *>(zoo.message_box)})
            (void)top->grab();
        // The drop-down list is a window of its own and not part of the four grabbed above, so it
        // is opened and grabbed separately.
        zoo.fixed_combo->showPopup();
        (void)zoo.fixed_combo->view()->window()->grab();
        zoo.fixed_combo->hidePopup();
    }
    // The control row is judged by parse messages alone; some other warning must not make it pass.
    const QStringList parse_failures = style_warnings.filter(QStringLiteral("Could not parse"));
    if (broken) {
        QVERIFY2(!parse_failures.isEmpty(), "a broken sheet went unnoticed");
    } else {
        // A real theme may not cause any recorded warning, which also covers sheets that parse but
        // name an unknown property.
        QVERIFY2(style_warnings.isEmpty(), qPrintable(style_warnings.join(QLatin1Char('\n'))));
    }
}

void TestThemeResources::theme_is_dark_or_light_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("dark");

    QTest::newRow("dark") << QStringLiteral("dark") << true;
    QTest::newRow("light") << QStringLiteral("light") << false;
}

void TestThemeResources::theme_is_dark_or_light()
{
    QFETCH(QString, theme);
    QFETCH(bool, dark);

    WidgetZoo zoo(sheet_for(theme));
    // Two surfaces are sampled, the window's background and the inside of a view, since a sheet
    // can colour one and miss the other.
    const QImage window = WidgetZoo::patch(zoo.window.centralWidget());
    const QImage view = WidgetZoo::patch(zoo.tree->viewport(), QRect(0, zoo.tree->viewport()->height() - 20,
                                                                     zoo.tree->viewport()->width(), 20));
    for (const QImage &image : {window, view}) {
        // Reads a single pixel, in the middle of the patch's lowest line. For the central widget
        // that is close to the edge, where the layout's margin normally leaves only background.
        const double light = luminance(image.pixel(image.width() / 2, image.height() - 1));
        // The wide gap between the limits keeps a half-styled window from counting as either
        // theme: mid grey, 128 in each channel, has a luminance of about 0.216 and fails both.
        if (dark)
            QVERIFY2(light < 0.05, qPrintable(QStringLiteral("luminance %1").arg(light)));
        else
            QVERIFY2(light > 0.75, qPrintable(QStringLiteral("luminance %1").arg(light)));
    }
}

void TestThemeResources::text_stands_out_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("part");
    QTest::addColumn<double>("minimum");

    // 4.5 is the guideline for normal text, 3 for graphics such as arrows;
    // disabled controls only need to stay legible.
    const struct {
        // Must equal a key of the patches map in text_stands_out to the letter; a name without a
        // patch fails there.
        const char *part;
        double minimum;
    } parts[] = {
        {"label", 4.5},
        {"group box title", 4.5},
        {"button", 4.5},
        {"disabled button", 2.0},
        {"combo box", 4.5},
        {"combo box arrow", 3.0},
        {"disabled editable combo box", 2.0},
        {"editable combo box", 4.5},
        {"group indicator", 4.5},
        {"group indicator arrow", 3.0},
        {"tree item", 4.5},
        {"tree header", 4.5},
        {"tree branch arrow", 3.0},
        {"table item", 4.5},
        {"table header", 4.5},
        {"view button", 4.5},
        {"plain text", 4.5},
        {"menu bar", 4.5},
        {"menu item", 4.5},
        {"disabled menu item", 2.0},
        {"dialog button", 4.5},
        {"message box text", 4.5},
    };
    // 22 parts in two themes make 44 rows, with names such as "dark: label".
    for (const char *theme : {"dark", "light"})
        for (const auto &p : parts)
            QTest::addRow("%s: %s", theme, p.part) << QString::fromLatin1(theme) << QString::fromLatin1(p.part) << p.minimum;
}

void TestThemeResources::text_stands_out()
{
    QFETCH(QString, theme);
    QFETCH(QString, part);
    QFETCH(double, minimum);

    WidgetZoo zoo(sheet_for(theme));
    // The arrow is sought in a strip 16 pixels wide that begins 18 from the right edge. In a combo
    // 100 wide that is x 82 to 97, and 83 to 96 after the inset. The patch for the plain combo's
    // text leaves out the right 22 pixels, so that the arrow cannot pass for text.
    const auto arrow_of = [](QComboBox *combo) {
        return WidgetZoo::patch(combo, QRect(combo->width() - 18, 2, 16, combo->height() - 4), 1);
    };
    // visualRect answers in viewport coordinates, so the viewport has to be passed; with the view
    // itself the header would shift the patch.
    const auto item_of = [](QAbstractItemView *view, const QModelIndex &index) {
        return WidgetZoo::patch(view->viewport(), view->visualRect(index), 1);
    };
    const auto menu_bar = zoo.window.menuBar();
    // Holds functions rather than images, so a row grabs only the patch it asks for. They refer to
    // zoo and the helpers by reference and must be called before this function ends.
    const std::map<QString, std::function<QImage()>> patches = {
        {QStringLiteral("label"), [&] { return WidgetZoo::patch(zoo.label, zoo.label->rect(), 0); }},
        {QStringLiteral("group box title"),
         [&] { return WidgetZoo::patch(zoo.group, QRect(0, 0, zoo.group->width() / 2, zoo.group->fontMetrics().height() + 4), 0); }},
        {QStringLiteral("button"), [&] { return WidgetZoo::patch(zoo.button); }},
        {QStringLiteral("disabled button"), [&] { return WidgetZoo::patch(zoo.disabled_button); }},
        {QStringLiteral("combo box"),
         [&] { return WidgetZoo::patch(zoo.fixed_combo, zoo.fixed_combo->rect().adjusted(0, 0, -22, 0)); }},
        {QStringLiteral("combo box arrow"), [&] { return arrow_of(zoo.fixed_combo); }},
        {QStringLiteral("disabled editable combo box"), [&] { return WidgetZoo::patch(zoo.disabled_combo->lineEdit()); }},
        {QStringLiteral("editable combo box"), [&] { return WidgetZoo::patch(zoo.editable_combo->lineEdit()); }},
        {QStringLiteral("group indicator"), [&] { return WidgetZoo::patch(zoo.group_combo->lineEdit()); }},
        {QStringLiteral("group indicator arrow"), [&] { return arrow_of(zoo.group_combo); }},
        {QStringLiteral("tree item"), [&] { return item_of(zoo.tree, zoo.tree_model->index(1, 0)); }},
        {QStringLiteral("tree header"), [&] { return WidgetZoo::patch(zoo.tree->header(), QRect(0, 0, 60, zoo.tree->header()->height())); }},
        {QStringLiteral("tree branch arrow"),
         [&] {
             // The row's rectangle starts after the indentation, where the arrow is drawn. Only
             // its top and height are used, and the patch runs from x 0 across one indentation.
             const QRect row = zoo.tree->visualRect(zoo.tree_model->index(0, 0));
             return WidgetZoo::patch(zoo.tree->viewport(), QRect(0, row.top(), zoo.tree->indentation(), row.height()), 0);
         }},
        {QStringLiteral("table item"), [&] { return item_of(zoo.table, zoo.table_model->index(0, 0)); }},
        {QStringLiteral("table header"), [&] { return WidgetZoo::patch(zoo.table->horizontalHeader(), QRect(0, 0, 80, zoo.table->horizontalHeader()->height())); }},
        {QStringLiteral("view button"), [&] { return WidgetZoo::patch(zoo.view_button, zoo.view_button->rect().adjusted(6, 2, -6, -2)); }},
        {QStringLiteral("plain text"), [&] { return WidgetZoo::patch(zoo.text->viewport(), QRect(0, 0, 200, 20), 0); }},
        {QStringLiteral("menu bar"), [&] { return WidgetZoo::patch(menu_bar, menu_bar->actionGeometry(menu_bar->actions().at(0)), 0); }},
        {QStringLiteral("menu item"), [&] { return WidgetZoo::patch(zoo.menu, zoo.menu->actionGeometry(zoo.menu->actions().at(0)), 1); }},
        {QStringLiteral("disabled menu item"), [&] { return WidgetZoo::patch(zoo.menu, zoo.menu->actionGeometry(zoo.menu->actions().at(3)), 1); }},
        {QStringLiteral("dialog button"), [&] { return WidgetZoo::patch(zoo.dialog_close); }},
        {QStringLiteral("message box text"),
         [&] { return WidgetZoo::patch(zoo.message_box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")), QRect(0, 0, 200, 14), 0); }},
    };
    const auto found = patches.find(part);
    QVERIFY2(found != patches.end(), "no patch for this part");
    const QImage image = found->second();
    // Reports a failed grab as such, which would otherwise look like a contrast of 0.
    QVERIFY(!image.isNull());
    const double measured = foreground_contrast(image);
    // The comparison uses the unrounded value: 4.496 is printed as 4.50 and still fails a minimum
    // of 4.5.
    QVERIFY2(measured >= minimum, qPrintable(QStringLiteral("contrast %1, want at least %2").arg(measured, 0, 'f', 2).arg(minimum)));
}

void TestThemeResources::sheet_images_load_data()
{
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << QStringLiteral("dark");
    QTest::newRow("light") << QStringLiteral("light");
}

void TestThemeResources::sheet_images_load()
{
    QFETCH(QString, theme);

    // A style sheet quietly draws nothing for an image it cannot find, so a
    // renamed file would only show as a missing arrow.
    static const QRegularExpression url(QStringLiteral(R"(url\(([^)]+)\))"));
    // Without the count, a sheet that names no image would skip the loop and pass.
    int images = 0;
    for (const auto &match : url.globalMatch(sheet_for(theme))) {
        // Takes what stands between the brackets as it is; a quoted path would keep its quotes and
        // fail the prefix check.
        const QString path = match.captured(1);
        // An image from the other theme's folder would load without trouble but be drawn for the
        // wrong background.
        QVERIFY2(path.startsWith(QStringLiteral(":/themes/") + theme + QLatin1Char('/')),
                 qPrintable(path + QStringLiteral(" is not one of this theme's own images")));
        QVERIFY2(!QImage(path).isNull(), qPrintable(path));
        QString sharp = path;
        sharp.insert(sharp.lastIndexOf(QLatin1Char('.')), QStringLiteral("@2x"));
        const QImage doubled(sharp);
        QVERIFY2(!doubled.isNull(), qPrintable(sharp));
        // Both sides must be exactly doubled, 12 by 8 to 24 by 16, or the image would change its
        // size or shape on such screens.
        QCOMPARE(doubled.size(), QImage(path).size() * 2);
        ++images;
    }
    // Counts mentions, not different files: one image named three times gives 3.
    QVERIFY(images >= 3);
}

void TestThemeResources::icon_has_every_size()
{
    const QIcon icon(QStringLiteral(":/icon/gravelin.ico"));
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 24, 32, 48, 64, 256}) {
        // The list has to be asked first, because QIcon scales a larger image down for a size it
        // lacks: a missing 48 would be made from a bigger one and pass the checks below.
        QVERIFY2(sizes.contains(QSize(side, side)), qPrintable(QStringLiteral("no %1 px image").arg(side)));
        const QImage image = icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(side, side));
        // A drawing on a rounded tile: solid in the middle, see-through at
        // the corners.
        QCOMPARE(qAlpha(image.pixel(side / 2, side / 2)), 255);
        // Half transparent is enough, as smoothing of the rounded corner can leave a little colour
        // in the outermost pixel.
        QVERIFY(qAlpha(image.pixel(0, 0)) < 128);
    }
}

void TestThemeResources::desktop_icon_is_256_pixels()
{
    // The PNG is read from the source tree, not from the resources, so its place has to come from
    // the environment. Without it the test is skipped, not failed.
    const QByteArray source = qgetenv("GRAVELIN_SOURCE_DIR");
    if (source.isEmpty())
        QSKIP("GRAVELIN_SOURCE_DIR is not set (the test is run outside CTest)");
    const QImage image(QString::fromLocal8Bit(source) + QStringLiteral("/icon/gravelin.png"));
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(256, 256));
    // Asks only whether the format has an alpha channel, not whether a pixel is in fact
    // transparent.
    QVERIFY(image.hasAlphaChannel());
}

// Widgets and pixmaps need a full QApplication, which this macro creates before the first test
// runs.
QTEST_MAIN(TestThemeResources)
#include "test_theme_resources.moc"
