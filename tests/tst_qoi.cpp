#include "testcommon.h"
class TestQoi : public QObject { Q_OBJECT private slots: void placeholder() { QVERIFY(true); } };
LUMO_TEST_MAIN(TestQoi)
#include "tst_qoi.moc"
