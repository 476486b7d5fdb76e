// The application's menu bar: the application menu (About, Quit), File (Rebuild Disk Image,
// Save, Print), Options (the two rebuild switches) and Help, with the hidden Support menu added
// later by the Support options sheet. Every menu validates its items as it opens.
#include "ApplicationMenus.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "AboutWindowController.h"
#include "ApplicationObject.h"
#include "InfoWindowController.h"
#include "MainWindowController.h"
#include "SupportOptionsCodes.h"
#include "app/core/PlixAppController.h"
#include "common/Environment.h"

namespace {

// Builds the menu bar and decides, each time one of its menus opens, which items can be chosen.
// InstallApplicationMenus creates the items through AddItem, which gives each an object name and
// the tag 0, and connects them to the controller. When a menu is about to show, ValidateMenu walks
// its items and ValidateItem picks a rule from the tag first and the object name second.
// MenuBarWatch extends the same hook to menus that reach the bar later. The lambdas hold the
// controller as a plain pointer, so it has to outlive the menus.
QString MenuText(const char* text) { return QCoreApplication::translate("ApplicationMenus", text); }

// Both ends of the range count. Items made by AddItem carry 0, which keeps them out of it.
bool IsSupportOptionTag(int tag) { return tag >= kFirstSupportOptionTag && tag <= kLastSupportOptionTag; }

// The environment test may fail (an unreadable mount table): the item is then taken as on a
// normal system.
bool BootedFromDiscOrRecovery(PlixAppController* controller) {
  // The exception must not leave this function: it is called from Qt signal handlers, which are
  // not allowed to throw.
  try {
    return controller->BootedFromDiscOrRHD();
  } catch (...) {
    return false;
  }
}

// Works out the new enabled state of one item. The order of the tests matters: a Support option is
// recognised by its tag before its name is looked at, and an item that no rule knows keeps the
// state it has.
bool ValidateItem(PlixAppController* controller, QAction* item) {
  const QString name = item->objectName();
  // An item without data, or with data that is no number, gives 0 and is then judged by its name.
  const int tag = item->data().toInt();
  if (IsSupportOptionTag(tag)) {
    // The facts can stay at their defaults here, because ValidateMenuItem answers for a tag in
    // this range before it reads them.
    return ApplicationObject::ValidateMenuItem(ApplicationObject::MenuAction::kOther, tag, {}, item->isEnabled());
  }
  if (name == QLatin1String(MenuItemName::kQuit)) {
    ApplicationObject::MenuFacts facts;
    facts.busy = controller->IsBusy();
    facts.previewDisk = controller->PreviewDiskPresent();
    return ApplicationObject::ValidateMenuItem(ApplicationObject::MenuAction::kQuit, tag, facts, item->isEnabled());
  }
  if (name == QLatin1String(MenuItemName::kRebuildDiskImage) || name == QLatin1String(MenuItemName::kDisallowMounting) ||
      name == QLatin1String(MenuItemName::kDisallowReplacing) || name == QLatin1String(MenuItemName::kSupportOption)) {
    return controller->ValidateSupportMenuItem(item);
  }
  if (name == QLatin1String(MenuItemName::kSave)) {
    MainWindowController* window = controller->mainWindowController();
    // Without a main window there is nothing to save and the item goes off. The window is tested
    // first because the next call goes through its pointer.
    return window && window->CanSaveDocument() && !BootedFromRHDMissingSupportForBuildSDK();
  }
  if (name == QLatin1String(MenuItemName::kPrint)) {
    // Printing is off on the boot disc and a Recovery system; elsewhere it is the Info window's.
    if (BootedFromDiscOrRecovery(controller)) return false;
    // With no active window, or one of another class, the cast gives null and Print is disabled.
    return qobject_cast<DiskInfoWindowController*>(QApplication::activeWindow()) != nullptr;
  }
  return item->isEnabled();
}

void ValidateMenu(PlixAppController* controller, QMenu* menu) {
  for (QAction* item : menu->actions()) {
    // Separators have nothing to enable, and an item that opens a submenu keeps its state, so the
    // submenu can still be reached.
    if (item->isSeparator() || item->menu()) continue;
    item->setEnabled(ValidateItem(controller, item));
  }
}

// Validates a menu each time it opens (once connected per menu).
void ValidateOnShow(PlixAppController* controller, QMenu* menu) {
  // The property marks a menu that is already connected. MenuBarWatch comes back to the same menus
  // at every change of the bar, and without the mark each visit would add one more validation per
  // opening. Bar items without a menu arrive here as null.
  if (!menu || menu->property("bwValidatedOnShow").toBool()) return;
  menu->setProperty("bwValidatedOnShow", true);
  // The menu is also the connection's context object, so the connection ends with the menu and the
  // captured pointer is not used after that.
  QObject::connect(menu, &QMenu::aboutToShow, menu, [controller, menu] { ValidateMenu(controller, menu); });
}

// Hooks the menus added to the bar later (the Support menu, which gets a new submenu for each
// option) to the same validation.
class MenuBarWatch final : public QObject {
 public:
  // The bar becomes the parent and deletes the watch with itself, so nobody else has to keep or
  // free it.
  MenuBarWatch(PlixAppController* controller, QMenuBar* bar) : QObject(bar), mController(controller) {
    bar->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // ActionAdded covers a new menu on the bar. ActionChanged covers a bar item that is given
    // another menu later, which is a new object without the mark and needs its own connection.
    if (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionChanged) {
      if (auto* bar = qobject_cast<QMenuBar*>(watched)) {
        // The whole bar is gone through rather than the one action of the event; menus already
        // marked are passed over by ValidateOnShow.
        for (QAction* item : bar->actions()) ValidateOnShow(mController, item->menu());
      }
    }
    // The event is only observed. The base class returns false, so the bar still handles it and
    // lays out its items.
    return QObject::eventFilter(watched, event);
  }

 private:
  PlixAppController* mController;
};

// The object name is what ValidateItem compares, so an item added under a name it does not list
// just keeps its enabled state. The menu owns the returned action.
QAction* AddItem(QMenu* menu, const QString& title, const char* name, const QKeySequence& shortcut = {}) {
  QAction* item = menu->addAction(title);
  item->setObjectName(QLatin1String(name));
  item->setData(0);
  if (!shortcut.isEmpty()) item->setShortcut(shortcut);
  return item;
}

}  // namespace

void InstallApplicationMenus(PlixAppController* controller, QMainWindow* window) {
  if (!controller || !window) return;
  QMenuBar* bar = window->menuBar();

  QMenu* application = bar->addMenu(PlixAppController::AppName());
  QAction* about = AddItem(application, MenuText("About %1").arg(PlixAppController::AppName()), MenuItemName::kAbout);
  // On macOS, Qt uses the role to move the item into the system's application menu, whatever menu
  // it was added to.
  about->setMenuRole(QAction::AboutRole);
  QObject::connect(about, &QAction::triggered, about, [] { AboutWindowController::ShowAboutWindow(); });
  application->addSeparator();
  QAction* quit = AddItem(application, MenuText("Quit %1").arg(PlixAppController::AppName()), MenuItemName::kQuit,
                          QKeySequence::Quit);
  quit->setMenuRole(QAction::QuitRole);
  QObject::connect(quit, &QAction::triggered, quit, [controller] { controller->QuitRunning(); });

  QMenu* file = bar->addMenu(MenuText("File"));
  QAction* image = AddItem(file, MenuText("Rebuild Disk Image…"), MenuItemName::kRebuildDiskImage);
  QObject::connect(image, &QAction::triggered, image, [controller] { controller->RebuildDiskImage(); });
  file->addSeparator();
  QAction* save = AddItem(file, MenuText("Save…"), MenuItemName::kSave, QKeySequence::Save);
  QObject::connect(save, &QAction::triggered, save, [controller] {
    // The window is asked for at the moment of the choice, not captured when the menus are built,
    // since it may not exist yet or any more.
    if (MainWindowController* main = controller->mainWindowController()) main->SaveDocument();
  });
  QAction* print = AddItem(file, MenuText("Print…"), MenuItemName::kPrint, QKeySequence::Print);
  QObject::connect(print, &QAction::triggered, print, [] {
    // The active window is tested again here: the item's enabled state dates from the last opening
    // of the File menu, and the shortcut can arrive with another window in front.
    if (auto* info = qobject_cast<DiskInfoWindowController*>(QApplication::activeWindow())) info->Print();
  });
  controller->setPrintMenuItem(print);

  QMenu* options = bar->addMenu(MenuText("Options"));
  // The name arrays differ in length, but std::pair deduces const char* for both, which gives the
  // list the single element type it needs.
  for (const auto& [title, name] : {std::pair{"Disallow Mounting of Disks", MenuItemName::kDisallowMounting},
                                    std::pair{"Disallow Replacing of Rebuilt Disks", MenuItemName::kDisallowReplacing}}) {
    QAction* item = AddItem(options, MenuText(title), name);
    // Qt flips the mark of a checkable item before it emits triggered, so the controller receives
    // an item whose mark has already changed.
    item->setCheckable(true);
    // The controller keeps the switch's state and sets the check mark itself.
    const bool mounting = name == MenuItemName::kDisallowMounting;
    QObject::connect(item, &QAction::triggered, item, [controller, item, mounting] {
      if (mounting)
        controller->DisallowMountingOfDisks(item);
      else
        controller->DisallowReplacingOfRebuiltfDisks(item);
    });
  }

  QMenu* help = bar->addMenu(MenuText("Help"));
  QAction* manual = AddItem(help, MenuText("%1 Help").arg(PlixAppController::AppName()), MenuItemName::kHelp,
                            QKeySequence::HelpContents);
  QObject::connect(manual, &QAction::triggered, manual, [controller] {
    // The boot test runs at each choice of Help, and a failed test counts as a normal system,
    // which leads to the desktop's viewer.
    ApplicationObject::ShowHelp(BootedFromDiscOrRecovery(controller));
  });

  // These four were added before the watch exists, so they are connected by hand; the watch sees
  // only what happens to the bar after this.
  for (QMenu* menu : {application, file, options, help}) ValidateOnShow(controller, menu);
  new MenuBarWatch(controller, bar);
}

// The returned function keeps both pointers and must not be called after the controller or the bar
// is gone.
SupportMenu::OptionChosen SupportOptionChosenHandler(PlixAppController* controller, QMenuBar* menuBar) {
  return [controller, menuBar](int tag) { controller->SupportOptionChosen(menuBar, tag); };
}
