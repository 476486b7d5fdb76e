// The Support menu's commands: partition-map repairs and directory dumps of the selected disk.
#include "SupportCommands.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <string>

#include "DOIManager.h"
#include "DriveList.h"
#include "MainWindowController.h"
#include "PartitionMapRepair.h"
#include "PlixServerComm.h"
#include "app/core/Alert.h"
#include "app/core/PlixAppController.h"
#include "core/Log.h"
#include "protocol/ServerProtocol.h"

namespace {

// The property a menu item keeps its state in.
constexpr char kSupportItemStateProperty[] = "menuItemState";
// The smallest transfer a dump is given.
constexpr uint64_t kSupportMinTransferBytes = 512;

QString SupportText(const char* text) { return QCoreApplication::translate("Support", text); }

// The name selected in the window's current tool. A name too long for a request is kept whole:
// no record has it, and a shortened one could name another disk.
std::string SupportSelectedName(MainWindowController* window) {
  // A null window gives an empty name, which the callers treat as no selection.
  return window ? window->SelectedBSDName().toStdString() : std::string();
}

// Runs the checks in order and calls a repair only when all of them pass. It shows the success
// alert itself but leaves the failure alert to RepairSelectedPartitionMap. The name is filled in
// once the view check has passed, so it stays empty when that check fails and the caller must cope
// with that.
int32_t SupportRepairStatus(MainWindowController* window, PartitionMapRepair repair, std::string* name) {
  const bool mbr = repair == PartitionMapRepair::kNewMBR;
  if (window == nullptr || !window->IsDirectoryViewCurrent()) {
    WriteLogMessage("\nDirectory view is not the current view.\n");
    return kSupportNoDiskErr;
  }
  *name = SupportSelectedName(window);
  if (name->empty()) {
    WriteLogMessage("\nDirectory view has no selected disk. (2)\n");
    return kSupportNoDiskErr;
  }
  const DriveInfoClass* record = FindDriveByBSDName(name->c_str());
  if (record == nullptr) {
    WriteLogMessage("\nDirectory view has no selected disk. (1)\n");
    return kSupportNoDiskErr;
  }
  // A disk whose map is not flagged as damaged is turned away before either repair function is
  // called.
  if (!(record->mFlags & kDriveDamagedMap)) {
    if (mbr)
      WriteLogMessage("\nDirectory view selected disk does not qualify for MBR repair. '%s'\n", name->c_str());
    else
      WriteLogMessage("\nDirectory view selected disk does not qualify for this repair. '%s'\n", name->c_str());
    return kSupportNoDiskErr;
  }
  const int32_t status = mbr ? WriteNewMBR(*record) : RepairGPTFromBackup(*record);
  if (status == 0) {
    Alert::PlixAlert(2531, {QString::fromStdString(*name)});
  } else if (mbr) {
    WriteLogMessage("\nDirectory view selected disk does not qualify for MBR repair.\n");
  } else {
    WriteLogMessage("\nDirectory view selected disk does not qualify for this repair.\n");
  }
  return status;
}

// The window-modal sheet shown while the server writes the dump.
class SupportSavingSheet {
 public:
  // The label, bar and layout are children of mDialog and are deleted with it.
  explicit SupportSavingSheet(QWidget* parent) : mDialog(parent) {
    mDialog.setWindowModality(Qt::WindowModal);
    mDialog.setWindowTitle(SupportText("Saving to file…"));
    auto* layout = new QVBoxLayout(&mDialog);
    layout->addWidget(new QLabel(SupportText("Saving to file…"), &mDialog));
    auto* bar = new QProgressBar(&mDialog);
    // An empty range makes the bar a busy indicator, since no progress figure is available here.
    bar->setRange(0, 0);
    layout->addWidget(bar);
    mDialog.show();
    // Lets the sheet be drawn before the constructor returns and the caller goes on to the dump
    // request.
    QCoreApplication::processEvents();
  }
  ~SupportSavingSheet() { mDialog.hide(); }
  SupportSavingSheet(const SupportSavingSheet&) = delete;
  SupportSavingSheet& operator=(const SupportSavingSheet&) = delete;

 private:
  QDialog mDialog;
};

// The busy count and the index manager's pause, undone however the command ends.
class SupportTaskScope {
 public:
  // The busy state is a count, not a flag, so this task can overlap another: 1 becomes 2 here and
  // 1 again at the end.
  explicit SupportTaskScope(PlixAppController* app) : mApp(app) {
    if (mApp) mApp->setRSBusyWithTask(mApp->rsBusyWithTask() + 1);
    DOIManager::Shared().Suspend();
  }
  // Undoes the constructor's steps in reverse order; the test for a positive count keeps it from
  // dropping below zero if something else has reset it.
  ~SupportTaskScope() {
    DOIManager::Shared().Resume();
    if (mApp && mApp->rsBusyWithTask() > 0) mApp->setRSBusyWithTask(mApp->rsBusyWithTask() - 1);
  }
  // A copy would resume the index manager and lower the count a second time.
  SupportTaskScope(const SupportTaskScope&) = delete;
  SupportTaskScope& operator=(const SupportTaskScope&) = delete;

 private:
  PlixAppController* mApp;
};

}  // namespace

// The bits cannot be computed from the tags, because the two save commands lie between the
// toggles: 9004 gives bit 3, but 9007 gives bit 4.
uint32_t SupportOptionBitForTag(int tag) {
  switch (tag) {
    case supporttag::kIgnoreAltVIB: return supportoption::kIgnoreAltVIB;
    case supporttag::kIgnoreMainVIB: return supportoption::kIgnoreMainVIB;
    case supporttag::kDeleteDesktopFiles: return supportoption::kDeleteDesktopFiles;
    case supporttag::kClearJunkedVHs: return supportoption::kClearJunkedVHs;
    case supporttag::kClearJournalingBit: return supportoption::kClearJournalingBit;
    case supporttag::kVIBGetFromJournalBit: return supportoption::kVIBGetFromJournalBit;
    case supporttag::kRescueBigTMDriveBit: return supportoption::kRescueBigTMDriveBit;
    default: return 0;
  }
}

int MenuItemState(const QAction* item, int stateWhenUnset) {
  if (item == nullptr) return stateWhenUnset;
  const QVariant state = item->property(kSupportItemStateProperty);
  // An invalid variant means the state was never set, which differs from a stored 0 (off).
  return state.isValid() ? state.toInt() : stateWhenUnset;
}

void SetMenuItemState(QAction* item, int state) {
  if (item == nullptr) return;
  item->setProperty(kSupportItemStateProperty, state);
  // Must come before setChecked, which has no effect on an item that is not checkable. A mixed
  // state (-1) shows no check mark but is still kept in the property.
  item->setCheckable(true);
  item->setChecked(state == kMenuItemOn);
}

int32_t RepairSelectedPartitionMap(MainWindowController* window, PartitionMapRepair repair) {
  std::string name;
  const int32_t status = SupportRepairStatus(window, repair, &name);
  if (status != 0) {
    // The name is empty when the repair failed before a disk was found selected, so a placeholder
    // stands in for it.
    const QString shown = name.empty() ? SupportText("[the selected disk]") : QString::fromStdString(name);
    Alert::PlixAlert(2532, {shown, QString(), QString::number(status)});
  }
  return status;
}

int32_t DumpDirPartsWait(uint32_t sectionFlags, const QUrl& destination, uint32_t maxBytesPerWrite,
                         const char* bsdName) {
  // Zeroing the request also supplies the terminators, since the copies below leave out the NUL of
  // both name and path.
  DumpDirectoryRequest request{};
  if (!destination.isLocalFile()) return kSupportBadPathErr;
  const QByteArray path = QFile::encodeName(destination.toLocalFile());
  // A path as long as the field is refused because its terminator would not fit; one with an
  // embedded NUL would end early for a reader of C strings.
  if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof request.mOutputPath ||
      path.contains('\0'))
    return kSupportBadPathErr;
  // A name that fills the field without a NUL yields the field's full size and is refused below,
  // never shortened.
  const size_t nameLength = bsdName ? strnlen(bsdName, sizeof request.mDeviceName) : 0;
  if (nameLength == 0 || nameLength >= sizeof request.mDeviceName) return kSupportNoRecordErr;
  request.mSectionFlags = sectionFlags;
  std::memcpy(request.mDeviceName, bsdName, nameLength);
  std::memcpy(request.mOutputPath, path.constData(), static_cast<size_t>(path.size()));
  request.mBufferSize = maxBytesPerWrite;
  request.mResult = 0;
  const int32_t status = ServerCommDumpDirectoryParts(GlobalServerComm(), &request);
  // The server's result counts only when the link itself reported no error.
  return status != 0 ? status : request.mResult;
}

// Asks for the destination first, then looks up the disk and sends the request. Each failure after
// the panel ends in the one alert at the bottom, and its status is also returned.
int32_t DumpSelectedDiskParts(PlixAppController* app, MainWindowController* window, uint32_t sectionFlags,
                              const QString& defaultName, const QString& title, const QString& prompt) {
  // Declared first so that it is destroyed last: the application counts as busy while the panel is
  // open and until the failure alert has been answered.
  SupportTaskScope task(app);
  QFileDialog panel(window, title);
  panel.setObjectName(QStringLiteral("supportDumpPanel"));
  panel.setAcceptMode(QFileDialog::AcceptSave);
  panel.setFileMode(QFileDialog::AnyFile);
  // The program answers the panel through its own widgets on every desktop.
  panel.setOption(QFileDialog::DontUseNativeDialog);
  if (!defaultName.isEmpty()) panel.selectFile(defaultName);
  if (!prompt.isEmpty()) panel.setLabelText(QFileDialog::Accept, prompt);
  if (panel.exec() != QDialog::Accepted || panel.selectedUrls().isEmpty()) return 0;
  const QUrl destination = panel.selectedUrls().first();

  int32_t status = 0;
  if (GlobalServerComm() == nullptr) {
    status = kSupportNoLinkErr;
  } else {
    // The selection is read after the panel has closed, not when the command began.
    const std::string name = SupportSelectedName(window);
    const DriveInfoClass* record = name.empty() ? nullptr : FindDriveByBSDName(name.c_str());
    if (record == nullptr) {
      status = kSupportNoRecordErr;
    } else {
      // Capping the block count at 32 bits keeps the 64-bit product from overflowing for any
      // 32-bit block size. Blocks of 512 bytes and a count of 2048 give 1048576.
      uint64_t bytes = uint64_t{record->mBlockSize} * std::min<uint64_t>(record->mMaxWriteBlockCount, UINT32_MAX);
      // A block size or count of zero is raised to 512, and the upper limit lets the cast to 32
      // bits below lose nothing.
      bytes = std::clamp<uint64_t>(bytes, kSupportMinTransferBytes, UINT32_MAX);
      // Lives only in this block, so the sheet is hidden before a failure alert appears.
      SupportSavingSheet sheet(window);
      status = DumpDirPartsWait(sectionFlags, destination, static_cast<uint32_t>(bytes), name.c_str());
    }
  }
  if (status != 0)
    Alert::PlixAlert(1003, {QString(), QString(), QString::number(status), PlixAppController::AppName()});
  return status;
}
