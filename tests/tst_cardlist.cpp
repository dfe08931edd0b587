// The card list against the fake driver: entry texts, selection and the exact
// calls made, one row per driver behaviour that matters.
#include "MainUnit.h"
#include "cardlist.h"
#include "fakedriver.h"
#include "support/modalbox.h"
#include "ui/apptitle.h"

#include <QComboBox>
#include <QLabel>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <climits>

using Cards = std::vector<fake::CardAnswer>;
// Lets a whole list of answers travel through a QVariant, which is how a data table's column
// reaches QFETCH.
Q_DECLARE_METATYPE(Cards)

namespace {

fake::CardAnswer Ok(uint32_t id, std::string name, std::optional<int32_t> nameSize = {})
{
    return {.Result = 1, .DeviceId = id, .NameBytes = std::move(name), .NameSize = nameSize};
}

fake::CardAnswer Failed(int error)
{
    return {.Result = 0, .Errno = error};
}

QStringList Entries(const QComboBox &combo)
{
    QStringList entries;
    for (int i = 0; i < combo.count(); ++i)
        entries << combo.itemText(i);
    return entries;
}

// The text of the tooltip that hovering over `widget` shows, as the user reads
// it (rich text rendered); empty when no tooltip is shown.
QString ShownToolTip(QWidget &widget)
{
    const QPoint at(4, 4);
    QHelpEvent hover(QEvent::ToolTip, at, widget.mapToGlobal(at));
    QApplication::sendEvent(&widget, &hover);
    const QLabel *tip = nullptr;
    const auto windows = QApplication::topLevelWidgets();
    // QToolTip does not hand out its label, so it is looked up by object name among the top-level
    // widgets. A hidden label left from an earlier tooltip does not count.
    for (const QWidget *window : windows)
        if (window->objectName() == QStringLiteral("qtooltip_label") && window->isVisible())
            tip = qobject_cast<const QLabel *>(window);
    if (tip == nullptr)
        return {};
    QString text = tip->text();
    QToolTip::hideText();
    // This follows QLabel's own choice: automatic format means rich text only if the text looks
    // like it; otherwise the characters are shown as they are.
    if (tip->textFormat() == Qt::PlainText ||
        (tip->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    // Rendering turns escaped text back into what is read: an escaped less-than sign comes back as
    // the plain character.
    QTextDocument rendered;
    rendered.setHtml(text);
    return rendered.toPlainText();
}

} // namespace

// Tests script fake::State(), run FillCardList or build a whole TMainForm, then compare what the
// list shows and, in some, the recorded driver calls. The state is shared by all tests, so init
// must clear it before each one; otherwise calls from one test would be counted in the next.
class TestCardList : public QObject {
    Q_OBJECT
private slots:
    void init() { fake::Reset(); }
    void entries_data();
    void entries();
    void everyQueryGetsAFreshBuffer();
    void exceptionWhileFillingIsReported();
    void toolTipShowsSelectedEntry_data();
    void toolTipShowsSelectedEntry();
};

void TestCardList::entries_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<Cards>("cards");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no cards") << 0 << Cards{} << QStringList{};
    // A negative count acts like zero: no entries, and entries() also expects no query.
    QTest::newRow("negative count") << -3 << Cards{} << QStringList{};
    QTest::newRow("one card") << 1 << Cards{Ok(0xC1, "XYZ")} << QStringList{"[0] DID:00C1 XYZ"};
    QTest::newRow("middle query fails with 5")
        << 3 << Cards{Ok(0xC1, "XYZ"), Failed(5), Ok(0xABCDE, "Card")}
        << QStringList{"[0] DID:00C1 XYZ", "<Error 5>", "[2] DID:ABCDE Card"};
    QTest::newRow("first query fails")
        << 2 << Cards{Failed(2), Ok(1, "B")} << QStringList{"<Error 2>", "[1] DID:0001 B"};
    QTest::newRow("error code 0") << 1 << Cards{Failed(0)} << QStringList{"<Error 0>"};
    // The code is shown as an unsigned 32-bit number, so -1 becomes 4294967295.
    QTest::newRow("error code 2^32 - 1") << 1 << Cards{Failed(-1)} << QStringList{"<Error 4294967295>"};
    // Ids are padded to at least four hex digits and not cut: 0 gives 0000, while 0x10000 keeps
    // its five digits.
    QTest::newRow("device ids") << 3 << Cards{Ok(0, "a"), Ok(0x10000, "b"), Ok(0xFFFFFFFF, "c")}
                                << QStringList{"[0] DID:0000 a", "[1] DID:10000 b", "[2] DID:FFFFFFFF c"};
    QTest::newRow("NameSize left at 260")
        << 1 << Cards{Ok(0x1A, "ABCD", 260)} << QStringList{"[0] DID:001A ABCD"};
    // The reported size counts the terminating zero, so 3 leaves two characters, AB.
    QTest::newRow("NameSize 3 cuts the name")
        << 1 << Cards{Ok(0x1A, "ABCDEF", 3)} << QStringList{"[0] DID:001A AB"};
    QTest::newRow("NameSize 1 gives an empty name")
        << 1 << Cards{Ok(0x1A, "ABC", 1)} << QStringList{"[0] DID:001A "};
    QTest::newRow("NameSize 0") << 1 << Cards{Ok(0x1A, "ABC", 0)} << QStringList{"[0] DID:001A "};
    QTest::newRow("NameSize INT32_MIN")
        << 1 << Cards{Ok(0x1A, "ABC", INT32_MIN)} << QStringList{"[0] DID:001A "};
    // The explicit length 5 keeps the bytes after the embedded zero, which a plain literal would
    // lose. The huge size must not carry the name past that zero.
    QTest::newRow("NameSize INT32_MAX, zero byte ends the name")
        << 1 << Cards{Ok(0x1A, std::string("AB\0CD", 5), INT32_MAX)} << QStringList{"[0] DID:001A AB"};
    // 300 bytes are offered for a 260-byte buffer. With no zero to stop at, the name ends with the
    // buffer, at 260 characters.
    QTest::newRow("buffer full, no zero byte")
        << 1 << Cards{Ok(0x1A, std::string(300, 'n'), INT32_MAX)}
        << QStringList{"[0] DID:001A " + QString(260, QLatin1Char('n'))};
    QTest::newRow("UTF-8 name") << 1 << Cards{Ok(7, "Karte f\xc3\xbcr \xc3\x9c")}
                                << QStringList{QString::fromUtf8("[0] DID:0007 Karte f\xc3\xbcr \xc3\x9c")};
    // Thirteen cards give indexes 0 to 12, so the last three entries have two digits.
    Cards twelve(13, Ok(2, "x"));
    QTest::newRow("two-digit card number") << 13 << twelve << [] {
        QStringList all;
        for (int k = 0; k < 13; ++k)
            all << QStringLiteral("[%1] DID:0002 x").arg(k);
        return all;
    }();
}

void TestCardList::entries()
{
    QFETCH(int, count);
    QFETCH(Cards, cards);
    QFETCH(QStringList, expected);
    fake::State().NumCards = count;
    fake::State().Cards = cards;

    QComboBox combo;
    FillCardList(combo);

    QCOMPARE(Entries(combo), expected);
    // The first entry is selected even when it reports a failure; -1 is Qt's index for no
    // selection.
    QCOMPARE(combo.currentIndex(), expected.isEmpty() ? -1 : 0);
    QCOMPARE(fake::CallsOf("GetNumCards").size(), 1U);
    QCOMPARE(fake::CallsOf("QueryCardInfo").size(), static_cast<std::size_t>(std::max(count, 0)));
}

void TestCardList::everyQueryGetsAFreshBuffer()
{
    fake::State().NumCards = 3;
    // The first answer reports size 7 and the second fills all 260 bytes. A size or buffer carried
    // over would reach the next query as 7, or with leftover bytes.
    fake::State().Cards = {Ok(1, "first card's long name", 7), Ok(2, std::string(260, 'x'), 260), Ok(3, "c")};
    QComboBox combo;
    FillCardList(combo);

    const auto queries = fake::CallsOf("QueryCardInfo");
    QCOMPARE(queries.size(), 3U);
    for (std::size_t k = 0; k < queries.size(); ++k) {
        QCOMPARE(queries[k].Card, static_cast<int32_t>(k));
        QCOMPARE(queries[k].NameSizeIn, 260);
        QVERIFY(queries[k].BufferZeroed);
        QVERIFY(queries[k].ReservedNull);
    }
    QCOMPARE(fake::State().Calls.front().Function, std::string("GetNumCards"));
}

void TestCardList::exceptionWhileFillingIsReported()
{
    fake::State().NumCards = 3;
    fake::State().Cards = {Ok(1, "a"), {.ThrowBadAlloc = true}, Ok(3, "c")};

    std::unique_ptr<TMainForm> form;
    // The form is built inside the lambda but owned outside it, so it can still be examined after
    // the box is gone. Its constructor must finish despite the exception.
    const ModalBox box = CatchModalBox([&] { form = std::make_unique<TMainForm>(); });

    QVERIFY(box.Shown);
    QCOMPARE(box.Text, QStringLiteral("Out of memory."));
    QCOMPARE(box.Title, ui::ApplicationTitle());
    QCOMPARE(box.Icon, QMessageBox::Critical);
    QCOMPARE(box.TextFormat, Qt::PlainText);
    // The list keeps what was built; no entry is selected and no row is built.
    QCOMPARE(Entries(*form->CardCombo), QStringList{"[0] DID:0001 a"});
    QCOMPARE(form->CardCombo->currentIndex(), -1);
    QVERIFY(PortRows.empty());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
}

void TestCardList::toolTipShowsSelectedEntry_data()
{
    QTest::addColumn<Cards>("cards");
    QTest::addColumn<int>("downKeys");
    QTest::addColumn<QString>("shown");
    QTest::newRow("long name, slot at the end")
        << Cards{Ok(0x5EED0024, "Simulated digital I/O card, 24 lines (0000:05:00.0)"), Ok(2, "b")} << 0
        << "[0] DID:5EED0024 Simulated digital I/O card, 24 lines (0000:05:00.0)";
    QTest::newRow("follows the selection")
        << Cards{Ok(1, "a"), Ok(2, "b"), Ok(3, "c")} << 2 << "[2] DID:0003 c";
    QTest::newRow("failure entry") << Cards{Ok(1, "a"), Failed(5)} << 1 << "<Error 5>";
    // Taken as rich text, this name would lose its tags and its double space.
    QTest::newRow("markup in a name, shown as it reads")
        << Cards{Ok(1, "<b>bold</b>  &amp; <br><img src=x>")} << 0
        << "[0] DID:0001 <b>bold</b>  &amp; <br><img src=x>";
    // There is no tag here, yet as rich text the entity would read as a bare less-than sign.
    QTest::newRow("an entity alone, shown as it reads")
        << Cards{Ok(1, "a &lt; b")} << 0 << "[0] DID:0001 a &lt; b";
    QTest::newRow("no cards, no tooltip") << Cards{} << 0 << "";
}

void TestCardList::toolTipShowsSelectedEntry()
{
    QFETCH(Cards, cards);
    QFETCH(int, downKeys);
    QFETCH(QString, shown);
    fake::State().NumCards = static_cast<int32_t>(cards.size());
    fake::State().Cards = cards;
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The user picks an entry with the keyboard, as in the closed list.
    form.CardCombo->setFocus();
    // Each press moves one entry down from index 0, where the form starts, so the number of
    // presses is also the expected index.
    for (int i = 0; i < downKeys; ++i)
        QTest::keyClick(form.CardCombo, Qt::Key_Down);
    QCOMPARE(form.CardCombo->currentIndex(), cards.empty() ? -1 : downKeys);

    QCOMPARE(ShownToolTip(*form.CardCombo), shown);
}

QTEST_MAIN(TestCardList)
#include "tst_cardlist.moc"
