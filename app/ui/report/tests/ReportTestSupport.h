// The application object the document and window tests need (offscreen platform), and a bundle of the
// test's own whose "Report" folder holds the templates a test writes.
#pragma once
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>

#include "common/MainBundle.h"

namespace reporttest {

inline QApplication* EnsureGuiApplication() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "reportitems_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return app;
}

// A bundle "Test.app" in a temporary folder, made the main bundle while the object lives.
class TemplateBundle {
 public:
  explicit TemplateBundle(bool withReportFolder = true) {
    EnsureGuiApplication();
    mBundle = mDir.path() + "/Test.app";
    QDir().mkpath(mBundle + "/Contents/Resources");
    if (withReportFolder) QDir().mkpath(Folder());
    SetMainBundlePath(mBundle.toStdString());
  }
  ~TemplateBundle() { SetMainBundlePath(std::string()); }
  QString Folder() const { return mBundle + "/Contents/Resources/Report"; }
  void Write(const QString& name, const QByteArray& bytes) const {
    QFile file(Folder() + "/" + name);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
  }

 private:
  QTemporaryDir mDir;
  QString mBundle;
};

}  // namespace reporttest
