// QR codes of route URLs, so a phone can open them: the module matrix from libqrencode, its
// picture with the standard quiet zone, and the small dialog that shows both with the URL.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QString>
#include <string>
#include <vector>

#include "internal/client/common/error.h"

namespace burrow::desktop {

// Light modules around the code on every side, as readers expect.
inline constexpr int qrQuietZone = 4;

// The modules of one QR symbol, row by row; true is dark.
struct QrMatrix {
  int width = 0;
  std::vector<bool> modules;

  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * width + x]; }
};

// Error correction level M, byte mode, case kept. Fails for empty or too long text.
Result<QrMatrix> encodeQr(const std::string& text);

// Each module as a moduleSize × moduleSize square (black on white), inside the quiet zone:
// the image is (width + 2 × qrQuietZone) × moduleSize pixels square.
QImage renderQr(const QrMatrix& matrix, int moduleSize);

// "QR code": the code of url, the URL as selectable text under it, and a Close button.
class QrDialog : public QDialog {
 public:
  QrDialog(const QString& url, QWidget* parent);

  const QImage& image() const { return image_; }
  int modulesPerSide() const { return modules_; }

 private:
  QImage image_;
  int modules_ = 0;
};

// A small drawn QR glyph (three finder squares) for the buttons that open the dialog.
QIcon qrGlyph();

// Opens a window-modal QrDialog over parent with open(); it deletes itself when closed.
QrDialog* showQrDialog(QWidget* parent, const QString& url);

}  // namespace burrow::desktop
