// The coloured line above the main window's tool view that announces a critical condition or a
// warning while a rebuild runs: a filled strip with a black edge and the message in it.
#pragma once
#include <QColor>
#include <QFrame>

class QLabel;

inline constexpr int kBannerWarning = 1;
inline constexpr int kBannerCritical = 2;

class BannerView : public QFrame {
  Q_OBJECT
 public:
  explicit BannerView(QWidget* parent = nullptr);

  int BannerType() const { return mBannerType; }
  void SetBannerType(int type);
  QLabel* BannerTextField() const { return mText; }

  // The fill and text colours of a type: red with white text for critical, amber with black
  // text for a warning, nothing with black text for any other value.
  static QColor FillColor(int type);
  static QColor TextColor(int type);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int mBannerType = kBannerCritical;
  QLabel* mText;
};
