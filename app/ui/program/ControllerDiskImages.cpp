// The controller's disk-image rebuilds: the image chosen in a panel, attached through the rebuild
// server (its password asked for when it needs one), the drive list rebuilt and the attached
// device's rebuild started. The end of that rebuild detaches the image again.
#include <QCoreApplication>
#include <QFileDialog>
#include <QIcon>
#include <cstring>

#include "ControllerRebuildState.h"
#include "DriveInfoClass.h"
#include "PlixServerComm.h"
#include "app/core/AppException.h"
#include "app/core/PlixAppController.h"
#include "common/NotificationCenter.h"
#include "core/Log.h"
#include "dialogs/PasswordWindow.h"
#include "dialogs/ProgressWindow.h"
#include "dialogs/ProgressWindowPresenter.h"
#include "drives/DOIManager.h"
#include "drives/DiskImageAttach.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"
#include "mainwindow/MainWindowController.h"
#include "volume/PartitionContent.h"

namespace {

// Takes a disk image from the file panel to a queued rebuild of its device. RebuildDiskImage opens
// the panel, RebuildImageChosen stores the path and queues a notification, and
// HandleRebuildDiskImage does the work: it finds out how the image stood before, has it attached,
// builds the drive list and queues the device's rebuild. The state travels in one request, owned
// by mDiskImageRebuildInfo, whose bsdName ends up naming the device to rebuild. DOIManager is
// suspended when the image is chosen, and a failed attempt resumes it.
constexpr int32_t kImagePasswordCancelled = -128;
constexpr int32_t kImageWrongPassword = 12166;
constexpr int32_t kImageDeviceNameTooLong = 2023;
constexpr int32_t kImageRequestNoMemory = 12;
constexpr int32_t kImageNameEmpty = 22;

// Asks for an image's password in the password window; the window's copy is cleared at once.
bool AskImagePassword(const std::string& itemName, std::string* password) {
  std::optional<QString> answer = PasswordWindow::GetPasswordForItemNamed(QString::fromStdString(itemName), QIcon());
  if (!answer) return false;
  QByteArray bytes = answer->toUtf8();
  password->assign(bytes.constData(), size_t(bytes.size()));
  bytes.fill('\0');
  answer->fill(QChar(0));
  return true;
}

// Copies a device name found for the image; false when it does not fit the request.
bool TakeBSDName(RebuildDiskImageRequest* request, const char* name) {
  // The search stops at the field's size, so a length equal to that size means no room for the
  // closing zero, and the name is refused whole rather than cut. For "disk4" the length is 5, and
  // the cleared field supplies the zero after it.
  const size_t length = strnlen(name, sizeof(request->bsdName));
  if (length >= sizeof(request->bsdName)) return false;
  std::memset(request->bsdName, 0, sizeof(request->bsdName));
  std::memcpy(request->bsdName, name, length);
  return true;
}

}  // namespace

void InstallDiskImagePasswordPrompt() { SetDiskImagePasswordPrompt(AskImagePassword); }

void PlixAppController::RebuildDiskImage() {
  // open() returns at once and the choice arrives later through fileSelected, so the panel lives
  // on the heap and deletes itself when closed. A cancelled panel emits no fileSelected, and
  // nothing has been changed by then.
  auto* panel = new QFileDialog(mMainWindowController);
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setNameFilter(QCoreApplication::translate("Rebuilds", "Disk images") +
                       QStringLiteral(" (*.dmg *.udif *.img *.dvdr *.cdr *.smi *.sparsebundle *.sparseimage *.toast "
                                      "*.dc42 *.diskcopy42 *.ndif)"));
  panel->setWindowModality(mMainWindowController ? Qt::WindowModal : Qt::ApplicationModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(panel, &QFileDialog::fileSelected, this, [this](const QString& path) { RebuildImageChosen(path); });
  panel->open();
}

void PlixAppController::RebuildImageChosen(const QString& imagePath) {
  DOIManager::Shared().Suspend();
  // The notification carries no path, so it is kept in the member before the notification is
  // queued.
  mDiskImagePath = imagePath;
  QFNotification(Notification{kRebuildDiskImageNotification, nullptr, {}}, kPostASAP, kNoCoalescing, {})
      .EnqueueNotification();
}

// Returns 0 once the device's rebuild is queued, otherwise the status that stopped it. From the
// busy count on there is no early return: each failure sets status and runs down to the common
// end, where the sheet is closed, the count lowered and the request given up.
int32_t PlixAppController::HandleRebuildDiskImage(const QString& imagePath) {
  ++mRSBusyWithTask;
  // Declared before the sheet, which holds a pointer to it, so that it is destroyed after the
  // sheet.
  ProgressWindowPresenter presenter(QCoreApplication::translate("Rebuilds", "Opening FileVault or disk image…"));
  presenter.SetIndeterminate(true);
  std::unique_ptr<ProgressWindow> sheet;
  if (mMainWindowController) {
    sheet = std::make_unique<ProgressWindow>(&presenter, mMainWindowController);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
  }

  int32_t status = 0;
  // The nothrow form turns lack of memory into a status, so the clean-up below still runs. The
  // braces clear all fields that have no initialiser of their own.
  auto* request = new (std::nothrow) RebuildDiskImageRequest{};
  if (request == nullptr) status = kImageRequestNoMemory;
  const std::string path = imagePath.toStdString();
  std::string imageName;
  if (request != nullptr) {
    delete mDiskImageRebuildInfo;
    // The member takes ownership before anything can fail, after the request of an earlier rebuild
    // is freed. From here on request is only a second pointer to the same object.
    mDiskImageRebuildInfo = request;
    // Unknown makes GetDiskImageStatePriorToRebuild look for the image itself; 0 or 1 would be
    // taken as the answer.
    request->attachedBefore = kTriUnknown;
    request->mountedBefore = kTriUnknown;
    // With a refused path the preparation is skipped, and the status goes to the general error
    // branch below.
    if (!SetDiskImageRequestPath(request, path)) status = kImageNameEmpty;
    imageName = request->imageName;
    try {
      if (status == 0) status = PrepareDiskImageForRebuild(request);
      // A cancelled password is the user's own decision, so no error is raised, yet status stays
      // at -128 and the clean-up at the end runs as for a failure.
      if (status == kImagePasswordCancelled) {
        mIsRebuildingDiskImage = false;
      } else if (status == kImageWrongPassword) {
        RaiseAppError(kImageWrongPassword, kImageWrongPassword, __LINE__, imageName.c_str());
      } else if (status != 0) {
        RaiseAppError(2150, status, __LINE__, imageName.c_str());
      } else {
        // Set ahead of BuildDriveList, so the flag already stands while the list is built, and
        // taken back when that fails.
        mIsRebuildingDiskImage = true;
        const int32_t listStatus = BuildDriveList();
        if (listStatus != 0) {
          mIsRebuildingDiskImage = false;
          status = listStatus;
          RaiseAppError(2150, listStatus, __LINE__, imageName.c_str());
        }
        // Read only now, because the preparation may have attached the image anew and so given it
        // another device name.
        const QString device = QString::fromUtf8(request->bsdName);
        if (mMainWindowController) mMainWindowController->SelectDriveWithBSDName(device);
        // The rebuild is queued, not called, and the device name goes along in the notification.
        QFNotification(Notification{kRebuildDiskNotification, nullptr, {{kRebuildBSDNameKey, device}}}, kPostASAP,
                       kNoCoalescing, {})
            .EnqueueNotification();
      }
    } catch (...) {
      ReportCaughtException(__LINE__);
    }
  }

  if (sheet) sheet->hide();
  sheet.reset();
  if (mRSBusyWithTask > 0) --mRSBusyWithTask;
  // After a success the request stays in mDiskImageRebuildInfo for the rebuild that follows. After
  // a failure no rebuild will come, so this branch frees it, announces the end itself and resumes
  // what RebuildImageChosen suspended.
  if (status != 0) {
    delete mDiskImageRebuildInfo;
    mDiskImageRebuildInfo = nullptr;
    QFNotification(Notification{kRebuildDidFinishNotification, nullptr, {}}, kPostASAP, kCoalescingOnName, {})
        .EnqueueNotification();
    if (mMainWindowController) mMainWindowController->UpdateToolbarState();
    DOIManager::Shared().Resume();
  }
  return status;
}

// Settles attachedBefore and mountedBefore to 0 or 1 and makes bsdName agree with them: a device
// name for an attached image, all zeros otherwise. An image found as disk4 with a mounted volume
// ends as 1, 1 and "disk4"; one not found ends as 0, 0 and an empty name.
int32_t PlixAppController::GetDiskImageStatePriorToRebuild(RebuildDiskImageRequest* request) {
  SetDiskImageRequestName(request);
  if (request->attachedBefore == 0) {
    std::memset(request->bsdName, 0, sizeof(request->bsdName));
    request->mountedBefore = 0;
    return 0;
  }
  // The caller states that the image is attached but gives no device, so a failed lookup is an
  // error here. In the unknown case below, the same failure just means that the image is not
  // attached.
  if (request->attachedBefore == 1 && request->bsdName[0] == '\0') {
    char found[256] = {};
    const StatusCode status = FindBSDNameForDiskImage(request->imagePath, found);
    if (status != 0) return status;
    if (!TakeBSDName(request, found)) return kImageDeviceNameTooLong;
  } else if (request->attachedBefore == kTriUnknown) {
    if (request->imagePath[0] == '\0') return kImageNameEmpty;
    char found[256] = {};
    if (FindBSDNameForDiskImage(request->imagePath, found) != 0 || found[0] == '\0') {
      request->attachedBefore = 0;
    } else {
      request->attachedBefore = 1;
      if (!TakeBSDName(request, found)) return kImageDeviceNameTooLong;
    }
  }
  if (request->attachedBefore == 1) {
    // A lookup can succeed and still give an empty name, which would leave no device to test for a
    // mount.
    if (request->bsdName[0] == '\0') return kImageNameEmpty;
    request->mountedBefore = IsDeviceMounted(request->bsdName) ? 1 : 0;
  } else {
    request->mountedBefore = 0;
    std::memset(request->bsdName, 0, sizeof(request->bsdName));
  }
  return 0;
}

// Leaves the image attached, with its device in request->bsdName, or returns the first status that
// is not 0. An image that was not attached is attached, one attached without a mounted volume is
// kept, and one that was mounted is detached and attached again.
int32_t PlixAppController::PrepareDiskImageForRebuild(RebuildDiskImageRequest* request) {
  int32_t status = GetDiskImageStatePriorToRebuild(request);
  if (status != 0) return status;
  if (request->attachedBefore == 1 && request->mountedBefore == 1) {
    // Attached and mounted by the user: attached again, without its volume in use.
    status = DetachDiskImage(request->imagePath);
    if (status != 0) return status;
    status = AttachDiskImage(request->imagePath, 0, request->bsdName);
    if (status != 0) return status;
    if (!IsDeviceMounted(request->bsdName)) {
      (void)MountIfNotMounted(request->bsdName, 900);
      if (IsDeviceMounted(request->bsdName)) return 0;
    }
    status = DetachDiskImage(request->imagePath);
    if (status != 0) return status;
    return AttachDiskImage(request->imagePath, 0, request->bsdName);
  }
  if (request->attachedBefore == 1) return 0;  // attached, not mounted: used as it is
  return AttachDiskImage(request->imagePath, 0, request->bsdName);
}

bool PlixAppController::CanRebuildDiskImages() {
  // Once settled, the answer comes from the member and the link is not looked at again while it
  // holds yes or no.
  if (mCanRebuildDiskImages != kTriUnknown) return mCanRebuildDiskImages == kTriYes;
  mCanRebuildDiskImages = kTriNo;
  // The controller's own link goes first and the global one stands in for it. With neither there
  // is no count to read, and the answer is yes.
  PlixServerComm* link = mRebuildServerComm != nullptr ? mRebuildServerComm : GlobalServerComm();
  if (link != nullptr && link->ioProgressCount.load() != 0) return false;
  mCanRebuildDiskImages = kTriYes;
  return true;
}
