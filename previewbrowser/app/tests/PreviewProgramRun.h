// The built preview program started as a child on the offscreen platform (and not as the
// recovery system's browser), killed at the end when it still runs.
#pragma once
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class PreviewProgramRun {
 public:
  PreviewProgramRun() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("__OSINSTALL_ENVIRONMENT");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QString::fromUtf8(BW_PREVIEW_PROGRAM), {});
  }
  ~PreviewProgramRun() {
    if (program.state() != QProcess::NotRunning) {
      program.kill();
      program.waitForFinished();
    }
  }
  PreviewProgramRun(const PreviewProgramRun&) = delete;
  PreviewProgramRun& operator=(const PreviewProgramRun&) = delete;

  bool Started() { return program.waitForStarted(60000); }

  QProcess program;
};
