#include "testcommon.h"
class TestFrame : public QObject { Q_OBJECT private slots: void placeholder() { QVERIFY(true); } };
LUMO_TEST_MAIN(TestFrame)
#include "tst_frame.moc"
