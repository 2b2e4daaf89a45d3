/*
 * Turns a text into a QR module matrix with libqrencode, paints that matrix as a black on white
 * image, and shows the image in a dialog above the text itself. The dialog's constructor runs the
 * whole chain, encodeQr and then renderQr, and shows the error message instead of a picture when
 * encoding fails. Calls share no state: the matrix and the image are returned by value, and the
 * dialog keeps its own copy of the image. The button glyph is drawn by hand and encodes nothing.
 */
#include "internal/desktop/qr/qrcode.h"

#include <qrencode.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/client/common/format.h"

namespace burrow::desktop {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QRcodePtr = std::unique_ptr<QRcode, QRcodeFree>;

// Large enough for a phone camera at arm's length, small enough for the dialog.
constexpr int dialogModuleSize = 6;

}  // namespace

Result<QrMatrix> encodeQr(const std::string& text) {
  if (text.empty()) return std::unexpected(Error("cannot make a QR code of an empty text"));
  // Cleared so that a code read after a failure comes from this call; libqrencode gives its reason
  // only through errno, with ERANGE for a text that no symbol can hold.
  errno = 0;
  // Version 0: the smallest symbol that holds the text.
  QRcodePtr code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) {
    const int err = errno;
    return std::unexpected(Error(format("cannot make a QR code of %q: %s", text,
                                        err == ERANGE ? "too long" : std::strerror(err))));
  }
  QrMatrix m;
  m.width = code->width;
  m.modules.resize(static_cast<std::size_t>(m.width) * m.width);
  // libqrencode keeps one byte per module, with other flags in the upper bits; only the lowest bit
  // says dark, so the rest is masked off.
  for (std::size_t i = 0; i < m.modules.size(); ++i) m.modules[i] = (code->data[i] & 1) != 0;
  return m;
}

QImage renderQr(const QrMatrix& matrix, int moduleSize) {
  // The quiet zone counts on both sides: a 25-module code at 6 pixels per module gives (25 + 8) ×
  // 6 = 198 pixels, and its first module starts at pixel 24.
  const int side = (matrix.width + 2 * qrQuietZone) * moduleSize;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < matrix.width; ++y) {
    for (int x = 0; x < matrix.width; ++x) {
      if (!matrix.dark(x, y)) continue;
      painter.fillRect((x + qrQuietZone) * moduleSize, (y + qrQuietZone) * moduleSize, moduleSize,
                       moduleSize, Qt::black);
    }
  }
  return image;
}

QrDialog::QrDialog(const QString& url, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("qrDialog"));
  setWindowTitle(QStringLiteral("QR code"));
  auto* layout = new QVBoxLayout(this);

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("qrImage"));
  picture->setAlignment(Qt::AlignCenter);
  auto matrix = encodeQr(url.toStdString());
  if (matrix) {
    modules_ = matrix->width;
    image_ = renderQr(*matrix, dialogModuleSize);
    picture->setPixmap(QPixmap::fromImage(image_));
    picture->setAccessibleName(QStringLiteral("QR code of ") + url);
  } else {
    // image_ stays null and modules_ stays 0 on this path, so image() and modulesPerSide() show
    // that there is no code.
    picture->setText(QString::fromStdString(matrix.error().message()));
  }
  layout->addWidget(picture);

  auto* text = new QLabel(url, this);
  text->setObjectName(QStringLiteral("qrUrl"));
  text->setTextFormat(Qt::PlainText);
  text->setAlignment(Qt::AlignCenter);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(text);

  auto* buttons = new QDialogButtonBox(this);
  auto* close = buttons->addButton(QStringLiteral("&Close"), QDialogButtonBox::RejectRole);
  close->setObjectName(QStringLiteral("qrClose"));
  close->setDefault(true);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

QIcon qrGlyph() {
  // On a 7 × 7 grid: the three finder patterns and a few data modules, in the text colour of
  // the palette so it reads on light and dark themes alike.
  QIcon icon;
  for (int px : {16, 24, 32}) {
    QPixmap pixmap(px, px);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const qreal m = px / 7.0;
    const QColor ink = QPalette().color(QPalette::ButtonText);
    auto finder = [&](qreal x, qreal y) {
      painter.fillRect(QRectF(x, y, 3 * m, 3 * m), ink);
      // This erases only because the painter is in Source mode, which replaces pixels; the default
      // mode would blend in a transparent fill without any effect. What remains is a ring 0.6 of a
      // module thick.
      painter.fillRect(QRectF(x + m * 0.6, y + m * 0.6, 1.8 * m, 1.8 * m), Qt::transparent);
    };
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    finder(0, 0);
    finder(4 * m, 0);
    finder(0, 4 * m);
    painter.fillRect(QRectF(m, m, m, m), ink);
    painter.fillRect(QRectF(5 * m, m, m, m), ink);
    painter.fillRect(QRectF(m, 5 * m, m, m), ink);
    for (auto [x, y] :
         {std::pair{4, 4}, std::pair{6, 4}, std::pair{5, 5}, std::pair{4, 6}, std::pair{6, 6}}) {
      painter.fillRect(QRectF(x * m, y * m, m, m), ink);
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QrDialog* showQrDialog(QWidget* parent, const QString& url) {
  auto* dialog = new QrDialog(url, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  // open() returns at once, so the caller gets a live dialog, but the pointer dangles after the
  // user closes it; hold it in a QPointer if it is kept.
  dialog->open();
  return dialog;
}

}  // namespace burrow::desktop
