// The manual viewer's application controller: at launch it opens the manual of the bundle that
// encloses the viewer, it keeps the open documents and ends the program when the last one
// closes, offers Open and About, and takes the boot disc's "disable Apple menu" event.
#pragma once
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "HelpLayout.h"
#include "common/DistributedNotifications.h"

class BusReceiver;
class HelpDocument;
class QAction;
class QMenu;

// The viewer's signature (its Info.plist says the same); its bus name takes the events.
inline constexpr uint32_t kHelpSignature = FourCharCode("BKHV");
// The one event the viewer answers: disable the Apple menu.
inline constexpr uint32_t kHelpEventClass = FourCharCode("BKHP");
inline constexpr uint32_t kDisableAppleMenuEventID = FourCharCode("DAMI");
// The presentation option that hides the Apple menu.
inline constexpr uint32_t kPresentationDisableAppleMenu = 0x10;
// The manual looked for in the enclosing bundle's resources.
inline constexpr const char kManualName[] = "Brindlewick Manual";
inline constexpr const char kManualType[] = "pdf";

class HelpController : public QObject {
  Q_OBJECT
 public:
  // ownBundlePath: the viewer's own bundle (the ".app" holding its executable, or the folder
  // of a bare executable).
  explicit HelpController(const std::string& ownBundlePath, QObject* parent = nullptr);
  ~HelpController() override;

  // Before anything opens: the flag cleared, the event taken on the viewer's bus name.
  void WillFinishLaunching();
  // Opens the enclosing bundle's manual, when there is one, then the boot disc's settings.
  void DidFinishLaunching();
  // Whenever the viewer becomes the active program.
  void DidBecomeActive();

  // Opens the PDF at path as a new document and shows it: true, or false with *error saying why.
  bool OpenDocument(const QString& path, QString* error);
  // As OpenDocument, telling the user in an alert when it fails.
  void OpenDocumentOrAlert(const QString& path);

  // The menu commands: the Open panel for PDF documents and the About panel.
  void OpenDoc();
  void ShowAboutWindow();
  // Sets the state of a menu's items before it is shown.
  void ValidateMenu(QMenu* menu);

  // The event from the bus (or any other route): accepted from a process of the viewer's own
  // user only.
  void HandleEvent(const ReceivedEvent& event);
  void HandleDisableAppleMenuEvent();
  // Adds the boot disc's presentation option when the program started from the boot disc.
  void PerformQVTTasks();

  // The bundle that encloses the viewer: empty when there is none.
  std::string GetParentBundlePath() const;

  bool ShouldDisableAppleMenuItems() const { return mShouldDisableAppleMenuItems; }
  uint32_t PresentationOptions() const { return mPresentationOptions; }
  // The system UI mode was applied this many times (it has no effect here).
  int SystemUIModeApplications() const { return mSystemUIModeApplications; }
  const std::vector<std::unique_ptr<HelpDocument>>& Documents() const { return mDocuments; }

 signals:
  // The last document closed: the program ends.
  void LastDocumentClosed();

 private:
  void AddMenus(HelpDocument* document);
  void DocumentClosed(HelpDocument* document);
  // The system UI mode with the Apple menu disabled: there is no Apple menu here.
  void ApplySystemUIMode();

  std::string mOwnBundlePath;
  bool mShouldDisableAppleMenuItems = false;
  uint32_t mPresentationOptions = 0;
  int mSystemUIModeApplications = 0;
  std::unique_ptr<BusReceiver> mBus;
  bool mBusRegistered = false;
  std::vector<std::unique_ptr<HelpDocument>> mDocuments;
};
