/*
 * Tests the QR encoder, its picture and its dialog against libqrencode called directly. A helper
 * encodes the same text with the same settings, and the tests compare the symbol width and sampled
 * pixels with its result. Further tests cover letter case, an empty and an oversized text, and the
 * life of the dialog from opening to its deletion after a click on Close.
 */
#include <qrencode.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "internal/desktop/qr/qrcode.h"
#include "tests/support/qt/qt_support.h"

using burrow::desktop::encodeQr;
using burrow::desktop::QrDialog;
using burrow::desktop::qrQuietZone;
using burrow::desktop::renderQr;

namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// What libqrencode itself reports for the text, as the dialog asks for it.
std::unique_ptr<QRcode, QRcodeFree> reference(const QString& text) {
  // These arguments must stay equal to those in encodeQr; another level or mode can give a
  // different symbol, and the comparisons would then fail.
  return std::unique_ptr<QRcode, QRcodeFree>(
      QRcode_encodeString(text.toUtf8().constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
}

}  // namespace

class QrTest : public QObject {
  Q_OBJECT

 private slots:
  void imageMatchesModules_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("moduleSize");
    QTest::newRow("short") << "https://web.t.example.com" << 1;
    QTest::newRow("apex") << "https://t.example.com" << 4;
    QTest::newRow("long, mixed case")
        << "https://Route-With-A-Long-Name.tunnel-0123456789abcdef.Example.org:8443/" << 3;
  }

  // Decode-free: every module centre of the picture is dark exactly when libqrencode says so,
  // and the quiet zone around it is light.
  void imageMatchesModules() {
    QFETCH(QString, url);
    QFETCH(int, moduleSize);
    auto code = reference(url);
    QVERIFY(code != nullptr);
    auto matrix = encodeQr(url.toStdString());
    QVERIFY(matrix.has_value());
    QCOMPARE(matrix->width, code->width);
    const QImage image = renderQr(*matrix, moduleSize);
    const int side = (code->width + 2 * qrQuietZone) * moduleSize;
    QCOMPARE(image.size(), QSize(side, side));
    int darkModules = 0;
    for (int y = 0; y < code->width; ++y) {
      for (int x = 0; x < code->width; ++x) {
        const bool dark = (code->data[y * code->width + x] & 1) != 0;
        darkModules += dark;
        // A pixel in the middle of the module: with 4-pixel modules, module 0 covers pixels 16 to
        // 19 and is sampled at 18.
        const QPoint centre((x + qrQuietZone) * moduleSize + moduleSize / 2,
                            (y + qrQuietZone) * moduleSize + moduleSize / 2);
        QCOMPARE(qGray(image.pixel(centre)) < 128, dark);
      }
    }
    // Guards against a reference without dark modules, with which a blank picture would pass the
    // loop above.
    QVERIFY(darkModules > 0);
    for (int i = 0; i < side; ++i) {
      // The outermost and innermost pixel lines of the quiet zone on both sides, with 4-pixel
      // modules 0, 15, side - 16 and side - 1. Each is followed across the whole picture, once as
      // a row and once as a column.
      for (int edge :
           {0, qrQuietZone * moduleSize - 1, side - qrQuietZone * moduleSize, side - 1}) {
        QCOMPARE(qGray(image.pixel(i, edge)), 255);
        QCOMPARE(qGray(image.pixel(edge, i)), 255);
      }
    }
  }

  // The two texts differ only in the case of their last letter, so equal modules would mean that
  // the encoder folds case.
  void caseIsKept() {
    auto lower = encodeQr("https://a.example.com/x");
    auto upper = encodeQr("https://a.example.com/X");
    QVERIFY(lower && upper);
    QVERIFY(lower->modules != upper->modules);
  }

  void emptyAndTooLongFail() {
    auto empty = encodeQr("");
    QVERIFY(!empty.has_value());
    QVERIFY(!empty.error().message().empty());
    // 8000 bytes are more than the largest symbol holds (2331 bytes at level M), so this reaches
    // the ERANGE branch of encodeQr.
    auto huge = encodeQr(std::string(8000, 'a'));
    QVERIFY(!huge.has_value());
    QVERIFY(QString::fromStdString(huge.error().message()).contains("too long"));
  }

  void dialogShowsCodeAndURL() {
    QWidget parent;
    parent.show();
    const QString url = QStringLiteral("https://web.t.example.com");
    // The QPointer turns null when the dialog is deleted, which the last check of this test relies
    // on.
    QPointer<QrDialog> dialog = burrow::desktop::showQrDialog(&parent, url);
    QVERIFY(dialog);
    QCOMPARE(dialog->objectName(), QStringLiteral("qrDialog"));
    QCOMPARE(dialog->windowTitle(), QStringLiteral("QR code"));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->parentWidget(), &parent);
    auto code = reference(url);
    QCOMPARE(dialog->modulesPerSide(), code->width);
    QVERIFY(!dialog->image().isNull());
    auto* picture = dialog->findChild<QLabel*>(QStringLiteral("qrImage"));
    QVERIFY(picture != nullptr);
    QCOMPARE(picture->pixmap().size(), dialog->image().size());
    QCOMPARE(dialog->findChild<QLabel*>(QStringLiteral("qrUrl"))->text(), url);
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("qrClose"));
    QVERIFY(close != nullptr);
    QCOMPARE(close->text(), QStringLiteral("&Close"));
    QTest::mouseClick(close, Qt::LeftButton);
    // The deletion is deferred to the event loop, so the test has to keep it running until the
    // pointer clears.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), burrow::testsupport::patienceMs);
  }
};

QTEST_MAIN(QrTest)
#include "qrcode_test.moc"
