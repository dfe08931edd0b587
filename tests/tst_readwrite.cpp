#include <QTest>
class TestReadWrite : public QObject {
    Q_OBJECT
};
QTEST_MAIN(TestReadWrite)
#include "tst_readwrite.moc"
