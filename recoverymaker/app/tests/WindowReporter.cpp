// bwmakerwindowreporter: a library the program tests preload into the unchanged maker program.
// When the program's application object is made, it starts watching the program's windows on
// the program's own event loop and writes what a user would see to the file that
// BW_TEST_REPORT_FILE names, one line per event, fields separated by tabs:
//   ALERT <message> <informative text> <button|button...>   a modal message box came up
//   WINDOW <title> <button text> <enabled 0|1> <searching 0|1>   the main window is shown
//   PROGRESS <text> <value>                                the progress text or bar changed
// Each alert is answered by the next button title of BW_TEST_ALERT_ANSWERS (separated by "|"),
// else by its default button, as a user's click would. With BW_TEST_CLOSE_MAIN_WINDOW set, the
// program is asked to end (SIGTERM, as a session's logout does) once its main window has
// stopped searching.
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

namespace {

class WindowReporter : public QObject {
 public:
  WindowReporter() : QObject(QCoreApplication::instance()) {
    mReport.setFileName(qEnvironmentVariable("BW_TEST_REPORT_FILE"));
    mReport.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
    mAnswers = qEnvironmentVariable("BW_TEST_ALERT_ANSWERS").split('|', Qt::SkipEmptyParts);
    mTimer.setInterval(20);
    QObject::connect(&mTimer, &QTimer::timeout, this, [this] { Poll(); });
    mTimer.start();
  }

 private:
  static QString Flat(QString text) { return text.replace('\t', ' ').replace('\n', ' '); }

  void Write(const QStringList& fields) {
    QStringList flat;
    for (const QString& field : fields) flat << Flat(field);
    mReport.write((flat.join('\t') + '\n').toUtf8());
  }
  void WriteLine(const QString& line) { mReport.write((line + '\n').toUtf8());
  }

  void Poll() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* main = qobject_cast<QMainWindow*>(top);
      if (!main || !main->isVisible()) continue;
      auto* button = main->findChild<QPushButton*>("copyButton");
      const QString state = button ? button->text() + '\t' + (button->isEnabled() ? "1" : "0") : QString("\t0");
      auto* spinner = main->findChild<QProgressBar*>("searchingSpinner");
      const bool searching = spinner && spinner->isVisible();
      const QString window = main->windowTitle() + '\t' + state + '\t' + (searching ? "1" : "0");
      if (window != mLastWindow) {
        mLastWindow = window;
        WriteLine("WINDOW\t" + window);
      }
      if (!searching && !QApplication::activeModalWidget() && qEnvironmentVariableIsSet("BW_TEST_CLOSE_MAIN_WINDOW")) {
        if (!mTerminated) ::kill(::getpid(), SIGTERM);
        mTerminated = true;
        continue;
      }
      auto* text = main->findChild<QLabel*>("progressText");
      auto* bar = main->findChild<QProgressBar*>("progressBar");
      if (text && bar && text->isVisible()) {
        const QString progress = text->text() + '\t' + QString::number(bar->value());
        if (progress != mLastProgress) {
          mLastProgress = progress;
          WriteLine("PROGRESS\t" + progress);
        }
      }
    }
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == mLastBox.data()) return;
    mLastBox = box;
    QStringList titles;
    QAbstractButton* press = box->defaultButton();
    const QString wanted = mAnswers.isEmpty() ? QString() : mAnswers.takeFirst();
    for (QAbstractButton* b : box->buttons()) {
      titles << b->text();
      if (b->text() == wanted) press = b;
    }
    if (!press && !box->buttons().isEmpty()) press = box->buttons().first();
    Write({"ALERT", box->text(), box->informativeText(), titles.join('|')});
    if (press) press->click();
  }

  QFile mReport;
  QStringList mAnswers;
  QTimer mTimer;
  QPointer<QMessageBox> mLastBox;
  QString mLastWindow;
  QString mLastProgress;
  bool mTerminated = false;
};

void StartWindowReporter() { new WindowReporter; }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartWindowReporter)
