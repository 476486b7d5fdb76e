// The information windows the main window's Info command opens: one for a volume or partition,
// one for a whole disk that can report its health and one for a user FileVault image. At most
// one window per BSD name (or FileVault identifier) exists; each deletes itself when closed.
// Their texts come from InfoWindowPresenter; the widgets are loaded from their .ui files.
#pragma once
#include <QDialog>
#include <QString>
#include <memory>

class QAction;
class QLabel;
class QTextEdit;
class RebuildConditionsHost;
namespace Ui {
class DriveInfoWindow;
class DeviceInfoWindow;
class FileVaultInfoWindow;
}  // namespace Ui

class DiskInfoWindowController : public QDialog {
  Q_OBJECT
 public:
  enum class Kind { kVolume, kDevice, kFileVault };

  // The open window of that name, or null.
  static DiskInfoWindowController* FindWindowForBSDName(const QString& bsdName);
  // Builds the open window's texts again (after a mount, unmount or rebuild).
  static void RebuildWindowContentsForBSDName(const QString& bsdName);
  // Closes the open window of that name (the disk was ejected).
  static void CloseWindowForBSDName(const QString& bsdName);
  // Brings the open window of that name forward, else makes one of the kind and shows it.
  static DiskInfoWindowController* ShowInfoWindow(Kind kind, const QString& bsdName);

  // What "Can Be Rebuilt" asks about the running operations; the application controller's
  // answers when none is set.
  static void SetRebuildConditionsHost(const RebuildConditionsHost* host);
  static const RebuildConditionsHost& ConditionsHost();

  ~DiskInfoWindowController() override;

  const QString& bsdName() const { return mBSDName; }
  // Empties the text views and writes the facts again.
  virtual void BuildContents() = 0;
  // The text views' texts joined by a blank line.
  virtual QString TextContents() const = 0;
  QByteArray RTFData() const;

  QAction* SaveAction() const { return mSaveAction; }
  QAction* CopyAction() const { return mCopyAction; }
  QAction* PrintAction() const { return mPrintAction; }

 public slots:
  // Asks for a file (the title and " Info" proposed) and writes the RTF text there; an alert
  // when the file cannot be written.
  void SaveDocument();
  // Puts the RTF text, with a plain-text twin, on the clipboard.
  void Copy();
  void Print();

 protected:
  explicit DiskInfoWindowController(const QString& bsdName);
  // Every view's one tab stop for the value column, over its whole text.
  static void SetValueTabStop(QTextEdit* view);
  // Shows text in view as plain text: names read from disks never become markup.
  static void SetViewText(QTextEdit* view, const QString& text);
  // Makes the window taller when view's text is taller than the view.
  void GrowToFit(QTextEdit* view);
  void SetUpActions();

 private:
  QString mBSDName;
  QAction* mSaveAction = nullptr;
  QAction* mCopyAction = nullptr;
  QAction* mPrintAction = nullptr;
};

class DriveInfoWindowController : public DiskInfoWindowController {
  Q_OBJECT
 public:
  explicit DriveInfoWindowController(const QString& bsdName);
  ~DriveInfoWindowController() override;
  void BuildContents() override;
  QString TextContents() const override;
  QLabel* DriveIconView() const;
  QTextEdit* BasicTextView() const;
  QTextEdit* AdvancedTextView() const;
  QTextEdit* MoreInfoTextView() const;

 private:
  std::unique_ptr<Ui::DriveInfoWindow> mUi;
};

class DeviceInfoWindowController : public DiskInfoWindowController {
  Q_OBJECT
 public:
  explicit DeviceInfoWindowController(const QString& bsdName);
  ~DeviceInfoWindowController() override;
  void BuildContents() override;
  QString TextContents() const override;
  QLabel* DriveIconView() const;
  QTextEdit* DeviceTextView() const;
  QTextEdit* MoreInfoTextView() const;

 private:
  std::unique_ptr<Ui::DeviceInfoWindow> mUi;
};

class FileVaultInfoWindowController : public DiskInfoWindowController {
  Q_OBJECT
 public:
  explicit FileVaultInfoWindowController(const QString& identifier);
  ~FileVaultInfoWindowController() override;
  void BuildContents() override;
  QString TextContents() const override;
  QLabel* DriveIconView() const;
  QTextEdit* FileVaultTextView() const;
  QTextEdit* MoreInfoTextView() const;

 private:
  std::unique_ptr<Ui::FileVaultInfoWindow> mUi;
};
