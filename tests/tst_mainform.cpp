// The main window: fixed layout, the twenty register rows, scrolling and the
// keyboard order, with real widgets and real key events, offscreen.
#include "MainUnit.h"
#include "fakedriver.h"
#include "ui/edit.h"
#include "ui/tag.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QColorSpace>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

// Checks the geometry, texts, focus order, scrolling and ownership of a real TMainForm whose cards
// come from the fake driver. Before each test a fresh form with two cards is built, and most tests
// then call ShowAt to give it a size and wait until it is on screen. The row controls are reached
// through the shared PortRows, which is filled while a form is built and only refers to controls
// that the form owns. A row's controls must therefore not be used once their form is gone.
class TestMainForm : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fixedLayout();
    void iconWithoutImagePlugins();
    void iconIsThePng();
    void noCards();
    void widerWindow();
    void lowWindowScrolls();
    void narrowWindowScrolls();
    void rows_data();
    void rows();
    void accessibleTexts_data();
    void accessibleTexts();
    void tabOrderRoundTrip();
    void initialFocus();
    void tabScrollsRowIntoView();
    void editSelectsAllOnTab();
    void controlsDestroyedOnce();
    void cardListShowsEightEntries();
    void cardListStyleOwnedByList();

private:
    void ShowAt(QSize client);
    std::unique_ptr<TMainForm> m_Form;
};

void TestMainForm::init()
{
    // The form's constructor fills the card list, so the script has to be complete before the form
    // is made.
    fake::Reset();
    fake::State().NumCards = 2;
    fake::State().Cards = {{.DeviceId = 0xC1, .NameBytes = "XYZ"}, {.DeviceId = 2, .NameBytes = "B"}};
    m_Form = std::make_unique<TMainForm>();
}

void TestMainForm::cleanup()
{
    m_Form.reset();
}

void TestMainForm::ShowAt(QSize client)
{
    // Sizing before showing lets the first layout happen at the wanted size. The events processed
    // at the end let pending layout and scroll range updates finish before anything is measured.
    m_Form->resize(client);
    m_Form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_Form.get()));
    QCoreApplication::processEvents();
}

void TestMainForm::fixedLayout()
{
    ShowAt({193, 721});
    QCOMPARE(m_Form->objectName(), QStringLiteral("MainForm"));
    QCOMPARE(m_Form->windowTitle(), QStringLiteral("Portpeek"));
    QCOMPARE(m_Form->size(), QSize(193, 721));
    QVERIFY(!m_Form->windowIcon().isNull());
    QCOMPARE(m_Form->font().pointSize(), 8);
    // The three parts stack without gaps: 21 + 681 + 19 = 721. The scroll area's frame takes 4
    // pixels in each direction, leaving 189 by 677. The content of 136 by 640 fits into that, so
    // neither bar is shown.
    QCOMPARE(m_Form->CardCombo->geometry(), QRect(0, 0, 193, 21));
    QCOMPARE(m_Form->MainScroll->geometry(), QRect(0, 21, 193, 681));
    QCOMPARE(m_Form->MainScroll->viewport()->size(), QSize(189, 677));
    QCOMPARE(m_Form->MainStatus->geometry(), QRect(0, 702, 193, 19));
    QVERIFY(!m_Form->MainScroll->verticalScrollBar()->isVisible());
    QVERIFY(!m_Form->MainScroll->horizontalScrollBar()->isVisible());
    QCOMPARE(m_Form->MainStatus->SimpleText(), QString());
    QVERIFY(m_Form->MainStatus->isSizeGripEnabled());
    QVERIFY(!m_Form->CardCombo->isEditable());
    QCOMPARE(m_Form->CardCombo->maxVisibleItems(), 8);
    QCOMPARE(m_Form->CardCombo->count(), 2);
    QCOMPARE(m_Form->CardCombo->currentIndex(), 0);
    QCOMPARE(m_Form->CardCombo->parentWidget(), m_Form.get());
    QCOMPARE(m_Form->MainScroll->parentWidget(), m_Form.get());
    QCOMPARE(m_Form->MainStatus->parentWidget(), m_Form.get());
}

// The icon is read as the PNG it is; no image format plugin (and none of the
// libraries behind them) is loaded to guess its format.
void TestMainForm::iconWithoutImagePlugins()
{
    ShowAt({193, 721});
    QCOMPARE(m_Form->windowIcon().availableSizes(), QList<QSize>{QSize(32, 32)});
    // Linux lists here the files mapped into this process, so a loaded plugin shows up by its
    // path. The list is read after the window is shown and the icon has been asked for its sizes.
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList plugins;
    const QStringList mapped = QString::fromLocal8Bit(maps.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : mapped)
        if (line.contains(QStringLiteral("/imageformats/")))
            plugins << line.section(QLatin1Char(' '), -1);
    QCOMPARE(plugins, QStringList{});
}

// The icon's pixels, taken from the PNG at build time, give the pixmap that
// reading the PNG gives. (The PNG's gamma note makes a colour space that the
// icon never uses: the window system gets the pixels as they are.)
void TestMainForm::iconIsThePng()
{
    const QString png = QStringLiteral(PORTPEEK_SOURCE_DIR "/data/portpeek-32.png");
    const QImage expected(png, "png");
    QVERIFY2(!expected.isNull(), qPrintable(png));
    QImage shown = m_Form->windowIcon().pixmap(QSize(32, 32)).toImage();
    // Both sides pass through a QPixmap, so the conversion it makes cannot cause a difference
    // between them.
    QImage read = QPixmap::fromImage(expected).toImage();
    shown.setColorSpace(QColorSpace());
    read.setColorSpace(QColorSpace());
    QCOMPARE(shown, read);
}

void TestMainForm::noCards()
{
    fake::Reset();
    // The new form is fully built before the assignment destroys the one from init. PortRows must
    // then describe the new form alone: RowCount entries, not twice that.
    m_Form = std::make_unique<TMainForm>();
    ShowAt({193, 721});
    QCOMPARE(m_Form->CardCombo->count(), 0);
    QCOMPARE(m_Form->CardCombo->currentIndex(), -1);
    QCOMPARE(PortRows.size(), static_cast<std::size_t>(RowCount));
    QCOMPARE(m_Form->MainStatus->SimpleText(), QString());
}

void TestMainForm::widerWindow()
{
    ShowAt({400, 721});
    QCOMPARE(m_Form->CardCombo->geometry(), QRect(0, 0, 400, 21));
    QCOMPARE(m_Form->MainStatus->geometry(), QRect(0, 702, 400, 19));
    QCOMPARE(PortRows[0].ReadButton->pos(), QPoint(8, 8));
    QVERIFY(!m_Form->MainScroll->horizontalScrollBar()->isVisible());
    QVERIFY(!m_Form->MainScroll->verticalScrollBar()->isVisible());
}

void TestMainForm::lowWindowScrolls()
{
    ShowAt({193, 300});
    QScrollBar *bar = m_Form->MainScroll->verticalScrollBar();
    QVERIFY(bar->isVisible());
    QVERIFY(!m_Form->MainScroll->horizontalScrollBar()->isVisible());
    QCOMPARE(m_Form->MainScroll->Content()->size(), QSize(136, 640));
    const int visible = m_Form->MainScroll->viewport()->height();
    // The range ends where the content's bottom meets the view's. Here the scroll area is 300 - 21
    // - 19 = 260 high and its viewport 256, so the maximum is 640 - 256 = 384.
    QCOMPARE(bar->maximum() + visible, 640);
    QVERIFY(bar->hasTracking());
    QCOMPARE(m_Form->CardCombo->geometry(), QRect(0, 0, 193, 21));
    QCOMPARE(m_Form->MainStatus->geometry(), QRect(0, 281, 193, 19));

    // Dragging the thumb moves the rows while it moves.
    bar->setSliderDown(true);
    // With the slider held down this acts as a drag; the value, and so the content, follows at
    // once because tracking is on.
    bar->setSliderPosition(100);
    QCOMPARE(m_Form->MainScroll->Content()->y(), -100);
    bar->setSliderDown(false);
}

void TestMainForm::narrowWindowScrolls()
{
    ShowAt({120, 721});
    QScrollBar *bar = m_Form->MainScroll->horizontalScrollBar();
    QVERIFY(bar->isVisible());
    // The viewport is at most 120 - 4 = 116 wide, less than the content's 136. Its real width is
    // read back, as a vertical bar could take some of it.
    QCOMPARE(bar->maximum() + m_Form->MainScroll->viewport()->width(), 136);
}

void TestMainForm::rows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("read");
    QTest::addColumn<QString>("write");
    // Captions are upper-case hex without leading zeros: row 10 is A, row 16 is 10, row 19 is 13.
    const QStringList numbers = {"0", "1", "2", "3", "4", "5", "6",  "7",  "8",  "9",
                                 "A", "B", "C", "D", "E", "F", "10", "11", "12", "13"};
    for (int i = 0; i < RowCount; ++i)
        QTest::addRow("row %d", i) << i << numbers[i] + ">" << numbers[i] + "<";
}

void TestMainForm::rows()
{
    QFETCH(int, row);
    QFETCH(QString, read);
    QFETCH(QString, write);
    ShowAt({193, 721});
    QCOMPARE(PortRows.size(), static_cast<std::size_t>(RowCount));
    const TPortRow &r = PortRows[static_cast<std::size_t>(row)];
    QVERIFY(r.ReadButton && r.WriteButton && r.Edit);
    // Rows are 32 pixels apart: 24 for the buttons and 8 between them. Row 19 starts at 616 and
    // its buttons end at 640, the content height that lowWindowScrolls expects.
    const int top = 8 + 32 * row;
    QCOMPARE(r.ReadButton->text(), read);
    QCOMPARE(r.WriteButton->text(), write);
    QCOMPARE(r.ReadButton->geometry(), QRect(8, top, 24, 24));
    QCOMPARE(r.WriteButton->geometry(), QRect(40, top, 24, 24));
    QCOMPARE(r.Edit->pos(), QPoint(72, top));
    QCOMPARE(r.Edit->width(), 64);
    // Unlike the buttons, the box takes its height from its own size hint instead of a fixed 24.
    QCOMPARE(r.Edit->height(), r.Edit->sizeHint().height());
    QCOMPARE(r.Edit->text(), QString());
    for (const QWidget *control : {static_cast<QWidget *>(r.ReadButton),
                                   static_cast<QWidget *>(r.WriteButton), static_cast<QWidget *>(r.Edit)}) {
        QCOMPARE(ui::Tag(*control), row);
        QCOMPARE(control->parentWidget(), m_Form->MainScroll->Content());
        QCOMPARE(control->window(), m_Form.get());
        QVERIFY(control->isVisible());
        QCOMPARE(control->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    }
}

void TestMainForm::accessibleTexts_data()
{
    // Two spellings of one number are paired: the caption has no padding, the register has 0x and
    // two digits. The rows cover plain digits, letters and two-digit captions, up to the last row,
    // 19, as 0x13.
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("reg");
    QTest::newRow("row 0") << 0 << "0"
                           << "0x00";
    QTest::newRow("row 5") << 5 << "5"
                           << "0x05";
    QTest::newRow("row 10") << 10 << "A"
                            << "0x0A";
    QTest::newRow("row 15") << 15 << "F"
                            << "0x0F";
    QTest::newRow("row 16") << 16 << "10"
                            << "0x10";
    QTest::newRow("row 19") << 19 << "13"
                            << "0x13";
}

// What a screen reader announces, asked through Qt's accessibility interface.
void TestMainForm::accessibleTexts()
{
    QFETCH(int, row);
    QFETCH(QString, caption);
    QFETCH(QString, reg);
    ShowAt({193, 721});
    const TPortRow &r = PortRows[static_cast<std::size_t>(row)];
    // A control without an interface gives a readable marker, so the comparison fails with a
    // message instead of a null pointer being used.
    const auto said = [](QWidget *control, QAccessible::Text text) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
        return face != nullptr ? face->text(text) : QStringLiteral("(no interface)");
    };

    QCOMPARE(said(r.ReadButton, QAccessible::Name), caption + ">");
    QCOMPARE(said(r.ReadButton, QAccessible::Description),
             QStringLiteral("Reads register %1 of the selected card").arg(reg));
    QCOMPARE(said(r.WriteButton, QAccessible::Name), caption + "<");
    QCOMPARE(said(r.WriteButton, QAccessible::Description),
             QStringLiteral("Writes the value box to register %1 of the selected card").arg(reg));
    QCOMPARE(said(r.Edit, QAccessible::Name), QStringLiteral("Register %1 value").arg(reg));
    // The card list's name, as other systems take it and as a Linux screen
    // reader takes it: from the label whose buddy the list is.
    QCOMPARE(m_Form->CardCombo->accessibleName(), QStringLiteral("Card"));
    QStringList labels;
    const auto relations =
        QAccessible::queryAccessibleInterface(m_Form->CardCombo)->relations(QAccessible::Label);
    for (const auto &[label, relation] : relations)
        labels << label->text(QAccessible::Name);
    QCOMPARE(labels, QStringList{"Card"});
    // Nothing visible changes: the captions stay, and no tooltip appears.
    QCOMPARE(r.ReadButton->text(), caption + ">");
    QCOMPARE(r.WriteButton->text(), caption + "<");
    QCOMPARE(r.ReadButton->toolTip(), QString());
    QCOMPARE(r.WriteButton->toolTip(), QString());
    QCOMPARE(r.Edit->toolTip(), QString());
    QCOMPARE(r.Edit->text(), QString());
}

void TestMainForm::tabOrderRoundTrip()
{
    ShowAt({193, 721});
    m_Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_Form.get()));
    PortRows[0].ReadButton->setFocus(Qt::TabFocusReason);

    // The full circle has 62 stops: 20 rows of read button, write button and box, then the card
    // list, which comes last although it sits on top, then the first button again.
    QList<QWidget *> expected;
    for (const auto &row : PortRows)
        expected << row.ReadButton << row.WriteButton << row.Edit;
    expected << m_Form->CardCombo << PortRows[0].ReadButton;

    for (int i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected[i]);
    }
    // The forward walk ended on the last stop, so going back starts at the one before it.
    for (int i = expected.size() - 2; i >= 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), expected[i]);
    }
}

void TestMainForm::initialFocus()
{
    ShowAt({193, 721});
    m_Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_Form.get()));
    // No setFocus call comes before this: the first read button must have the focus by itself, not
    // the card list above it.
    QCOMPARE(QApplication::focusWidget(), PortRows[0].ReadButton.data());
}

void TestMainForm::tabScrollsRowIntoView()
{
    ShowAt({193, 300});
    m_Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_Form.get()));
    QScrollBar *bar = m_Form->MainScroll->verticalScrollBar();
    const int visible = m_Form->MainScroll->viewport()->height();
    QCOMPARE(bar->value(), 0);

    // Tab down to the first row that lies partly below the visible area.
    PortRows[0].ReadButton->setFocus(Qt::TabFocusReason);
    int row = 0;
    // A row fits while its bottom edge is within the view. In a view 256 pixels high, row 7 ends
    // at exactly 256 and fits; row 8 ends at 288, so it needs a scroll of 32.
    while (8 + 32 * row + 24 <= visible)
        ++row;
    while (QApplication::focusWidget() != PortRows[static_cast<std::size_t>(row)].ReadButton)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The least scroll brings its bottom edge to the bottom of the view.
    QCOMPARE(bar->value(), 8 + 32 * row + 24 - visible);

    // Back to row 0: the least scroll brings its top edge to the top.
    PortRows[1].ReadButton->setFocus(Qt::TabFocusReason);
    // Three steps lead back from row 1's read button: row 0's box, its write button, its read
    // button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), PortRows[0].ReadButton.data());
    // Row 0 starts 8 pixels down the content, so the bar stops at 8 and not at 0.
    QCOMPARE(bar->value(), 8);
}

void TestMainForm::editSelectsAllOnTab()
{
    ShowAt({193, 721});
    m_Form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_Form.get()));
    PortRows[3].Edit->setText("1F");
    // The write button is the stop just before the box, so the next key press enters the box with
    // Tab as the focus reason, which is the case under test.
    PortRows[3].WriteButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), PortRows[3].Edit.data());
    QCOMPARE(PortRows[3].Edit->selectedText(), QStringLiteral("1F"));
}

void TestMainForm::controlsDestroyedOnce()
{
    // The keys serve only as identities, since the objects are gone when the counts are read. The
    // hash must outlive the reset below, because the handlers hold it by reference.
    QHash<QObject *, int> destroyed;
    for (const auto &row : PortRows) {
        for (QObject *control : {static_cast<QObject *>(row.ReadButton),
                                 static_cast<QObject *>(row.WriteButton), static_cast<QObject *>(row.Edit)})
            connect(control, &QObject::destroyed, this, [&destroyed, control] { ++destroyed[control]; });
    }
    m_Form.reset();
    QCOMPARE(destroyed.size(), 3 * RowCount);
    for (int count : std::as_const(destroyed))
        QCOMPARE(count, 1);
    // The rows only referred to the controls; releasing them frees nothing.
    for (const auto &row : PortRows)
        QVERIFY(row.Edit.isNull() && row.ReadButton.isNull() && row.WriteButton.isNull());
    PortRows.clear();
}

void TestMainForm::cardListShowsEightEntries()
{
    // The form from init has already read its two cards, so a second form is needed to see twelve,
    // more than the eight that should fit.
    fake::State().NumCards = 12;
    fake::State().Cards.assign(12, {.DeviceId = 1, .NameBytes = "card"});
    m_Form = std::make_unique<TMainForm>();
    ShowAt({193, 721});
    m_Form->CardCombo->showPopup();
    QAbstractItemView *view = m_Form->CardCombo->view();
    QTRY_VERIFY(view->isVisible());
    // Measured while the list is open; the integer division drops a partly shown row.
    const int rows = view->viewport()->height() / view->sizeHintForRow(0);
    m_Form->CardCombo->hidePopup();
    QCOMPARE(rows, 8);
}

// The plain list comes from a style of the list's own, not a style sheet, and
// the list owns it: the other controls keep the application's style, and the
// style goes with the window.
void TestMainForm::cardListStyleOwnedByList()
{
    ShowAt({193, 721});
    // The guarded pointer turns null when the style is destroyed, which is how the last check can
    // see it go with the window.
    QPointer<QStyle> style = m_Form->CardCombo->style();
    QVERIFY(style != QApplication::style());
    // A style sheet would put Qt's internal wrapper style here; that class is private, so it is
    // tested by name.
    QVERIFY(!style->inherits("QStyleSheetStyle"));
    QCOMPARE(style->parent(), m_Form->CardCombo);
    QCOMPARE(m_Form->style(), QApplication::style());
    QCOMPARE(PortRows[0].ReadButton->style(), QApplication::style());
    QCOMPARE(PortRows[0].Edit->style(), QApplication::style());
    m_Form.reset();
    QVERIFY(style.isNull());
}

QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
