// The row buttons against the fake driver: what each click passes to the
// driver, and what the value box, the status bar and the error box show.
#include "MainUnit.h"
#include "cardlnk.h"
#include "fakedriver.h"
#include "support/modalbox.h"
#include "ui/apptitle.h"
#include "ui/edit.h"

#include <QPushButton>
#include <QTest>

// Clicks the Read and Write buttons of single rows in a real TMainForm and checks both ends: the
// calls the fake driver logged and what the form then shows. Before each test, init() resets the
// fake, sets up three cards, builds the form and empties the call log, so the logged calls stem
// from the test's own actions. The fake's state is shared with the form, so a test sets
// ReadResult, WriteResult and Errno before it clicks. A function ending in _data fills the table
// for the test of the same name, which runs once per row.
class TestReadWrite : public QObject {
    Q_OBJECT
private slots:
    void init();
    // Qt Test runs this after each test and each data row, even after a failed check, so the old
    // form is gone before init() resets the fake's state.
    void cleanup() { m_Form.reset(); }
    void read_data();
    void read();
    void failedReadLeavesBox();
    void writeValue_data();
    void writeValue();
    void rejectedValue_data();
    void rejectedValue();
    void markupShownLiterally_data();
    void markupShownLiterally();
    void writeResult_data();
    void writeResult();
    void writeLeavesTypedText();
    void writeTakesOwnRow();
    void readThenWriteSendsBack();
    void selectedCardIsPassed();
    void noCardsPassMinusOne();
    void spaceBarClicksFocusedButton();
    void statusSurvivesOtherEvents();

private:
    QString Status() const { return m_Form->MainStatus->SimpleText(); }
    // Owns the form under test. init() creates it and cleanup() destroys it; noCardsPassMinusOne()
    // replaces it midway.
    std::unique_ptr<TMainForm> m_Form;
};

void TestReadWrite::init()
{
    fake::Reset();
    // The cards must be in place before the form is built. A test that needs another count has to
    // build a new form, as noCardsPassMinusOne() does.
    fake::State().NumCards = 3;
    fake::State().Cards = {{.DeviceId = 1, .NameBytes = "a"},
                           {.DeviceId = 2, .NameBytes = "b"},
                           {.DeviceId = 3, .NameBytes = "c"}};
    m_Form = std::make_unique<TMainForm>();
    m_Form->show();
    // If this check fails inside init(), Qt Test skips the test function for this row, so no click
    // is made on a window that never appeared.
    QVERIFY(QTest::qWaitForWindowExposed(m_Form.get()));
    // Drops whatever building and showing the form has logged. read() expects exactly one entry in
    // the whole log after its click.
    fake::State().Calls.clear();
}

void TestReadWrite::read_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("status");
    QTest::newRow("zero") << 0 << 0 << "00"
                          << "Read OK";
    // The box shows at least two digits: 10 is A in hexadecimal and is padded to 0A.
    QTest::newRow("one digit") << 10 << 0 << "0A"
                               << "Read OK";
    QTest::newRow("a byte") << 255 << 0 << "FF"
                            << "Read OK";
    // Two digits are a minimum and not a limit, so 0x1FF keeps all three.
    QTest::newRow("above a byte") << 0x1FF << 0 << "1FF"
                                  << "Read OK";
    QTest::newRow("16 bits") << 0xFFFF << 0 << "FFFF"
                             << "Read OK";
    // The result word 0xAA55 marks a failure. The empty text expected here means that the box was
    // left alone; failedReadLeavesBox() checks the same with text in it.
    QTest::newRow("failure, code 5") << 0xAA55 << 5 << ""
                                     << "Error 5 on read.";
    // The result word alone decides on failure, so an error code of 0 still gives an error text.
    QTest::newRow("failure, code 0") << 0xAA55 << 0 << ""
                                     << "Error 0 on read.";
    // The code is shown as an unsigned 32-bit number: -1 in the int column becomes 4294967295.
    QTest::newRow("failure, code 2^32 - 1") << 0xAA55 << -1 << ""
                                            << "Error 4294967295 on read.";
}

void TestReadWrite::read()
{
    QFETCH(int, result);
    QFETCH(int, errorCode);
    QFETCH(QString, box);
    QFETCH(QString, status);
    fake::State().ReadResult = static_cast<uint16_t>(result);
    fake::State().Errno = errorCode;

    QTest::mouseClick(PortRows[5].ReadButton, Qt::LeftButton);

    const auto calls = fake::CallsOf("RelInPortB");
    QCOMPARE(calls.size(), 1U);
    QCOMPARE(calls[0].Card, 0);
    // The row's index is the offset passed to the driver, here 5. The card is 0 because the first
    // entry is selected in a new form.
    QCOMPARE(calls[0].Offset, 5);
    QCOMPARE(PortRows[5].Edit->text(), box);
    QCOMPARE(Status(), status);
    // Counts the whole log and not just RelInPortB, so a read that also caused another logged call
    // would fail.
    QCOMPARE(fake::State().Calls.size(), 1U);
}

void TestReadWrite::failedReadLeavesBox()
{
    // The box gets a text first, so that both clearing it and overwriting it with the failure word
    // would be noticed.
    PortRows[2].Edit->setText("7E");
    fake::State().ReadResult = PortErrorWord;
    fake::State().Errno = 13;
    QTest::mouseClick(PortRows[2].ReadButton, Qt::LeftButton);
    QCOMPARE(PortRows[2].Edit->text(), QStringLiteral("7E"));
    QCOMPARE(Status(), QStringLiteral("Error 13 on read."));
}

void TestReadWrite::writeValue_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<quint32>("value");
    QTest::newRow("upper case") << "AB" << 0xABU;
    QTest::newRow("lower case") << "ab" << 0xABU;
    QTest::newRow("mixed case") << "aB" << 0xABU;
    // The value is not masked to a byte: 1FF reaches the driver as 0x1FF, not as 0xFF.
    QTest::newRow("above a byte, passed whole") << "1FF" << 0x1FFU;
    QTest::newRow("100") << "100" << 0x100U;
    // The limit applies to the value and not to the number of digits: 000000012 is only 0x12. The
    // nine digits 123456789 in rejectedValue_data() need more than 32 bits and are refused.
    QTest::newRow("nine digits, seven leading zeros") << "000000012" << 0x12U;
    QTest::newRow("all 32 bits") << "FFFFFFFF" << 0xFFFFFFFFU;
}

void TestReadWrite::writeValue()
{
    QFETCH(QString, typed);
    QFETCH(quint32, value);
    PortRows[7].Edit->setText(typed);
    QTest::mouseClick(PortRows[7].WriteButton, Qt::LeftButton);
    const auto calls = fake::CallsOf("RelOutPortB");
    QCOMPARE(calls.size(), 1U);
    QCOMPARE(calls[0].Card, 0);
    QCOMPARE(calls[0].Offset, 7);
    QCOMPARE(calls[0].Value, value);
    QCOMPARE(Status(), QStringLiteral("Write OK"));
}

void TestReadWrite::rejectedValue_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty box") << "";
    // A "$" is put in front of the typed text before it is converted, so a typed one makes "$$12",
    // which is no number.
    QTest::newRow("dollar typed") << "$12";
    QTest::newRow("leading blank") << " 12";
    QTest::newRow("inner blank") << "1 2";
    QTest::newRow("trailing blank") << "12 ";
    QTest::newRow("0x prefix") << "0x12";
    QTest::newRow("x prefix") << "x12";
    QTest::newRow("h suffix") << "12h";
    QTest::newRow("minus") << "-1";
    QTest::newRow("plus") << "+1";
    QTest::newRow("nine digits") << "123456789";
}

void TestReadWrite::rejectedValue()
{
    QFETCH(QString, typed);
    // Plants a known status, so that the check below can tell that a refused write leaves it
    // unchanged.
    m_Form->MainStatus->SetSimpleText("Read OK");
    PortRows[4].Edit->setText(typed);

    // The error box runs its own event loop inside the click, which does not return until the box
    // is closed. The click is therefore handed over as a callable.
    const ModalBox box = CatchModalBox([&] { QTest::mouseClick(PortRows[4].WriteButton, Qt::LeftButton); });

    QVERIFY(box.Shown);
    // The converter's message has no final period; ReportText() adds it. Typing x12 gives "'$x12'
    // is not a valid integer value."
    QCOMPARE(box.Text, QStringLiteral("'$%1' is not a valid integer value.").arg(typed));
    QCOMPARE(box.Title, ui::ApplicationTitle());
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.Buttons, QStringList{"OK"});
    QCOMPARE(box.TextFormat, Qt::PlainText);
    // The conversion comes before the driver call, so text that is refused never reaches the
    // driver.
    QVERIFY(fake::State().Calls.empty());
    QCOMPARE(Status(), QStringLiteral("Read OK"));
    QCOMPARE(PortRows[4].Edit->text(), typed);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

// Typed text that looks like markup is shown as typed, never rendered.
void TestReadWrite::markupShownLiterally_data()
{
    // Each text must also fail as a hexadecimal number, since a valid one would be written and no
    // box would appear.
    QTest::addColumn<QString>("typed");
    QTest::newRow("bold tag") << "<b>7";
    QTest::newRow("entity") << "a&amp;b";
    QTest::newRow("line break") << "<br>";
    QTest::newRow("image") << "<img src=x>";
    // Read as markup, this would appear as "<b>" and no longer as what was typed.
    QTest::newRow("less-than entity") << "&lt;b&gt;";
    QTest::newRow("doctype") << "<!DOCTYPE html><p>1</p>";
}

void TestReadWrite::markupShownLiterally()
{
    QFETCH(QString, typed);
    PortRows[4].Edit->setFocus();
    QTest::keyClicks(PortRows[4].Edit, typed);
    // Confirms that the box took every typed character, as the expected message is built from the
    // same text.
    QCOMPARE(PortRows[4].Edit->text(), typed);

    const ModalBox box = CatchModalBox([&] { QTest::mouseClick(PortRows[4].WriteButton, Qt::LeftButton); });

    QVERIFY(box.Shown);
    // A message box returns its text as it was set, whatever the format, so comparing the text
    // alone would not reveal that it is rendered.
    QCOMPARE(box.TextFormat, Qt::PlainText);
    QCOMPARE(box.Text, QStringLiteral("'$%1' is not a valid integer value.").arg(typed));
    QVERIFY(fake::State().Calls.empty());
}

void TestReadWrite::writeResult_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<QString>("status");
    QTest::newRow("success") << 0 << 0 << "Write OK";
    // 0x55AA has the same two bytes as the failure word in the other order and must still count as
    // success.
    QTest::newRow("any other word is success") << 0x55AA << 0 << "Write OK";
    QTest::newRow("failure, code 19") << 0xAA55 << 19 << "Error 19 on write.";
    QTest::newRow("failure, code 0") << 0xAA55 << 0 << "Error 0 on write.";
    QTest::newRow("failure, code 2^32 - 1") << 0xAA55 << -1 << "Error 4294967295 on write.";
}

void TestReadWrite::writeResult()
{
    QFETCH(int, result);
    QFETCH(int, errorCode);
    QFETCH(QString, status);
    fake::State().WriteResult = static_cast<uint16_t>(result);
    fake::State().Errno = errorCode;
    // The box needs a valid number, or the click would end in the error box before reaching the
    // driver.
    PortRows[0].Edit->setText("5");
    QTest::mouseClick(PortRows[0].WriteButton, Qt::LeftButton);
    QCOMPARE(Status(), status);
    // The typed text stays as it is after a successful write and after a failed one.
    QCOMPARE(PortRows[0].Edit->text(), QStringLiteral("5"));
}

void TestReadWrite::writeLeavesTypedText()
{
    PortRows[1].Edit->setFocus();
    QTest::keyClicks(PortRows[1].Edit, "00ab");
    QTest::mouseClick(PortRows[1].WriteButton, Qt::LeftButton);
    // Leading zeros and lower case are accepted, so "00ab" is sent as 0xAB, and the text is not
    // rewritten as "AB".
    QCOMPARE(fake::CallsOf("RelOutPortB").at(0).Value, 0xABU);
    QCOMPARE(PortRows[1].Edit->text(), QStringLiteral("00ab"));
}

void TestReadWrite::writeTakesOwnRow()
{
    // The two rows hold different values, so a handler that used the wrong row would show up in
    // both the offset and the value.
    PortRows[9].Edit->setText("99");
    PortRows[10].Edit->setText("10");
    PortRows[9].Edit->setFocus();
    QTest::mouseClick(PortRows[10].WriteButton, Qt::LeftButton);
    const auto calls = fake::CallsOf("RelOutPortB");
    QCOMPARE(calls.size(), 1U);
    QCOMPARE(calls[0].Offset, 10);
    // The text is hexadecimal: "10" is sent as 0x10, which is 16, while the offset is the decimal
    // row index 10.
    QCOMPARE(calls[0].Value, 0x10U);
}

// What Read puts in the box must be valid input for Write without editing: 0x0A is shown as "0A"
// and goes back as 0x0A.
void TestReadWrite::readThenWriteSendsBack()
{
    fake::State().ReadResult = 0x0A;
    QTest::mouseClick(PortRows[3].ReadButton, Qt::LeftButton);
    QTest::mouseClick(PortRows[3].WriteButton, Qt::LeftButton);
    QCOMPARE(fake::CallsOf("RelOutPortB").at(0).Value, 0x0AU);
}

void TestReadWrite::selectedCardIsPassed()
{
    m_Form->CardCombo->setCurrentIndex(2);
    PortRows[0].Edit->setText("1");
    QTest::mouseClick(PortRows[0].ReadButton, Qt::LeftButton);
    QTest::mouseClick(PortRows[0].WriteButton, Qt::LeftButton);
    // The driver gets the position in the card list, 2, and not the third card's DeviceId, which
    // is 3.
    QCOMPARE(fake::CallsOf("RelInPortB").at(0).Card, 2);
    QCOMPARE(fake::CallsOf("RelOutPortB").at(0).Card, 2);
    // Choosing another card neither clears nor refreshes the boxes.
    fake::State().ReadResult = 0x42;
    QTest::mouseClick(PortRows[0].ReadButton, Qt::LeftButton);
    m_Form->CardCombo->setCurrentIndex(1);
    QCOMPARE(PortRows[0].Edit->text(), QStringLiteral("42"));
}

void TestReadWrite::noCardsPassMinusOne()
{
    fake::State().NumCards = 0;
    // The new form is complete before the assignment destroys the one from init(), so both exist
    // for a moment.
    m_Form = std::make_unique<TMainForm>();
    fake::State().ReadResult = PortErrorWord;
    fake::State().WriteResult = PortErrorWord;
    fake::State().Errno = 19;
    PortRows[0].Edit->setText("1");
    QTest::mouseClick(PortRows[0].ReadButton, Qt::LeftButton);
    QCOMPARE(m_Form->MainStatus->SimpleText(), QStringLiteral("Error 19 on read."));
    QTest::mouseClick(PortRows[0].WriteButton, Qt::LeftButton);
    QCOMPARE(m_Form->MainStatus->SimpleText(), QStringLiteral("Error 19 on write."));
    // A combo box reports -1 when nothing is selected. That index goes to the driver unchanged,
    // and the driver's error is what the user sees.
    QCOMPARE(fake::CallsOf("RelInPortB").at(0).Card, -1);
    QCOMPARE(fake::CallsOf("RelOutPortB").at(0).Card, -1);
}

void TestReadWrite::spaceBarClicksFocusedButton()
{
    m_Form->activateWindow();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // next check has to wait for activation.
    QVERIFY(QTest::qWaitForWindowActive(m_Form.get()));
    QCOMPARE(QApplication::focusWidget(), PortRows[0].ReadButton.data());
    fake::State().ReadResult = 0x3C;
    QTest::keyClick(PortRows[0].ReadButton, Qt::Key_Space);
    QCOMPARE(fake::CallsOf("RelInPortB").at(0).Offset, 0);
    QCOMPARE(PortRows[0].Edit->text(), QStringLiteral("3C"));
}

void TestReadWrite::statusSurvivesOtherEvents()
{
    // Relies on the state that fake::Reset() leaves, which has to count as a successful read.
    QTest::mouseClick(PortRows[0].ReadButton, Qt::LeftButton);
    QCOMPARE(Status(), QStringLiteral("Read OK"));
    QTest::mouseMove(PortRows[6].WriteButton);
    PortRows[8].Edit->setFocus(Qt::TabFocusReason);
    m_Form->resize(300, 400);
    // Delivers events still queued from the steps above, so that their effect on the status bar is
    // included in the check.
    QCoreApplication::processEvents();
    QCOMPARE(Status(), QStringLiteral("Read OK"));
    QTest::mouseClick(PortRows[0].ReadButton, Qt::LeftButton);
    QCOMPARE(Status(), QStringLiteral("Read OK"));
}

// The form and its widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestReadWrite)
#include "tst_readwrite.moc"
