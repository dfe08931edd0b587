// The small layer over Qt: number texts, the value conversion, the application
// title, the error report's text and the window's first placement.
#include "ui/apptitle.h"
#include "ui/exceptionreport.h"
#include "ui/exceptions.h"
#include "ui/placement.h"
#include "ui/textroutines.h"

#include <QTest>

// Checks the ui helpers by value: each call's result is compared with a table row or a literal.
// The tests share no state, so their order does not matter. StrToInt() reports bad text by
// throwing, so its table says for each row whether the text is accepted. The message it throws
// lacks the final period, which ReportText() is tested for separately. No widget is created here.
class TestUiLayer : public QObject {
    Q_OBJECT
private slots:
    void strToInt_data();
    void strToInt();
    void intToHex_data();
    void intToHex();
    void uintToStr();
    void titleFromPath_data();
    void titleFromPath();
    void reportText_data();
    void reportText();
    void screenCenter_data();
    void screenCenter();
};

void TestUiLayer::strToInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    // Compared for accepted rows only; the 0 in the rejected rows is a filler.
    QTest::addColumn<quint32>("value");

    QTest::newRow("upper case") << "$AB" << true << 0xABU;
    QTest::newRow("lower case") << "$ab" << true << 0xABU;
    QTest::newRow("mixed case") << "$aB" << true << 0xABU;
    QTest::newRow("zero") << "$0" << true << 0U;
    QTest::newRow("above a byte") << "$100" << true << 0x100U;
    QTest::newRow("1FF") << "$1FF" << true << 0x1FFU;
    QTest::newRow("eight digits") << "$FFFFFFFF" << true << 0xFFFFFFFFU;
    // The result is unsigned, so a set top bit gives 2147483648 and not a negative number.
    QTest::newRow("sign bit set") << "$80000000" << true << 0x80000000U;
    QTest::newRow("leading zeros are free") << "$000000012" << true << 0x12U;
    // Twenty-four digits are accepted because only the last eight add to the value.
    QTest::newRow("many leading zeros") << "$0000000000000000FFFFFFFF" << true << 0xFFFFFFFFU;
    QTest::newRow("nine digits") << "$123456789" << false << 0U;
    // This is 2^32, the smallest value that does not fit; $FFFFFFFF above is the largest that
    // does.
    QTest::newRow("just over 32 bits") << "$100000000" << false << 0U;
    // This is what an empty value box turns into once the "$" is put in front.
    QTest::newRow("empty box") << "$" << false << 0U;
    // Without the "$" the text is refused and not read as a decimal number.
    QTest::newRow("no dollar") << "12" << false << 0U;
    QTest::newRow("empty text") << "" << false << 0U;
    QTest::newRow("second dollar") << "$$12" << false << 0U;
    QTest::newRow("leading blank") << "$ 12" << false << 0U;
    QTest::newRow("inner blank") << "$1 2" << false << 0U;
    QTest::newRow("trailing blank") << "$12 " << false << 0U;
    QTest::newRow("tab") << "$12\t" << false << 0U;
    QTest::newRow("0x prefix") << "$0x12" << false << 0U;
    QTest::newRow("x prefix") << "$x12" << false << 0U;
    QTest::newRow("h suffix") << "$12h" << false << 0U;
    QTest::newRow("minus") << "$-1" << false << 0U;
    QTest::newRow("plus") << "$+1" << false << 0U;
    QTest::newRow("letter past F") << "$G" << false << 0U;
    // QChar::isDigit() accepts this character, so a converter relying on it would let it through.
    // Only ASCII digits may count.
    QTest::newRow("full-width digit") << QString::fromUtf8("$\xef\xbc\x91") << false << 0U;
    // The literal is split because "\02" would be read as one octal escape. The length of 4 is
    // given because the text would otherwise end at the zero character.
    QTest::newRow("zero character") << QString(QLatin1String("$1\0"
                                                             "2",
                                                             4))
                                    << false << 0U;
}

void TestUiLayer::strToInt()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(quint32, value);
    if (accepted) {
        QCOMPARE(ui::StrToInt(text), value);
        return;
    }
    try {
        ui::StrToInt(text);
        QFAIL("accepted text that should be rejected");
    } catch (const ui::EConvertError &error) {
        // The message quotes the whole input, including the "$" and any blanks.
        QCOMPARE(error.Message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
    }
}

void TestUiLayer::intToHex_data()
{
    QTest::addColumn<quint32>("value");
    // A minimum width: shorter numbers are padded with zeros and longer ones are kept whole.
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("text");
    QTest::newRow("row caption 0") << 0U << 1 << "0";
    QTest::newRow("row caption 10") << 10U << 1 << "A";
    // 19 is 1 * 16 + 3, so a caption of minimum width 1 grows to "13".
    QTest::newRow("row caption 19") << 19U << 1 << "13";
    QTest::newRow("register 0") << 0U << 2 << "00";
    QTest::newRow("register 10") << 10U << 2 << "0A";
    QTest::newRow("register 255") << 255U << 2 << "FF";
    QTest::newRow("register above a byte") << 0x1FFU << 2 << "1FF";
    QTest::newRow("device 0") << 0U << 4 << "0000";
    QTest::newRow("device 1A") << 0x1AU << 4 << "001A";
    // Five digits at a width of 4 must not be cut to "0000".
    QTest::newRow("device 10000") << 0x10000U << 4 << "10000";
    QTest::newRow("device max") << 0xFFFFFFFFU << 4 << "FFFFFFFF";
}

void TestUiLayer::intToHex()
{
    QFETCH(quint32, value);
    QFETCH(int, digits);
    QFETCH(QString, text);
    QCOMPARE(ui::IntToHex(value, digits), text);
}

void TestUiLayer::uintToStr()
{
    QCOMPARE(ui::UIntToStr(0), QStringLiteral("0"));
    QCOMPARE(ui::UIntToStr(12), QStringLiteral("12"));
    // From 2^31 on, a signed conversion would give a negative number. The driver's error codes can
    // be this large, as the tests of the row buttons show.
    QCOMPARE(ui::UIntToStr(0x80000000U), QStringLiteral("2147483648"));
    QCOMPARE(ui::UIntToStr(0xFFFFFFFFU), QStringLiteral("4294967295"));
}

void TestUiLayer::titleFromPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    // The first character is kept as it is, not raised to upper case, so a lower-case program name
    // gives a lower-case title.
    QTest::newRow("plain") << "/usr/bin/portpeek"
                           << "portpeek";
    QTest::newRow("upper case with extension") << "/opt/PORTPEEK.EXE"
                                               << "Portpeek";
    QTest::newRow("mixed case") << "/x/Portpeek.exe"
                                << "Portpeek";
    QTest::newRow("two periods") << "/x/y/Portpeek.beta.exe"
                                 << "Portpeek";
    // The folder has to be dropped before the period is looked for. The other way round,
    // "/x.y/tool" would be cut to "/x" and give "x".
    QTest::newRow("period in a folder") << "/x.y/tool"
                                        << "tool";
    QTest::newRow("no folder") << "ABC"
                               << "Abc";
    // The period is the first character of the name, so nothing is left before it.
    QTest::newRow("starts with a period") << "/x/.hidden"
                                          << "";
}

void TestUiLayer::titleFromPath()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(ui::TitleFromPath(path), title);
}

void TestUiLayer::reportText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ends in a letter") << "'$' is not a valid integer value"
                                      << "'$' is not a valid integer value.";
    QTest::newRow("ends in a period") << "Done."
                                      << "Done.";
    // A comma sorts before the period, so none is added.
    QTest::newRow("ends in a comma") << "a,"
                                     << "a,";
    // Digits sort after the period, so a closing number gets one.
    QTest::newRow("ends in a digit") << "code 5"
                                     << "code 5.";
    QTest::newRow("empty") << ""
                           << "";
}

void TestUiLayer::reportText()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(ui::ReportText(message), shown);
}

void TestUiLayer::screenCenter_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("topLeft");
    // With the 201 x 748 window used below, (1024 - 201) / 2 is 411.5, cut to 411, and (768 - 748)
    // / 2 is 10.
    QTest::newRow("1024 x 768") << QRect(0, 0, 1024, 768) << QPoint(411, 10);
    // (600 - 748) / 2 is -74, which is raised to 0 so that the top edge stays on the screen.
    QTest::newRow("800 x 600, clamped at the top") << QRect(0, 0, 800, 600) << QPoint(299, 0);
    QTest::newRow("odd size truncates") << QRect(0, 0, 1280, 1025) << QPoint(539, 138);
    QTest::newRow("narrower than the window") << QRect(0, 0, 100, 100) << QPoint(0, 0);
    // The same offset as on the first screen, 411, is added to the origin: 1920 + 411 = 2331.
    QTest::newRow("second screen origin") << QRect(1920, 0, 1024, 768) << QPoint(2331, 10);
}

void TestUiLayer::screenCenter()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, topLeft);
    QCOMPARE(ui::ScreenCenter(screen, QSize(201, 748)), topLeft);
}

// No test here needs a window system, so a plain QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestUiLayer)
#include "tst_uilayer.moc"
