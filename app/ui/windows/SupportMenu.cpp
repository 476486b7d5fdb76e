// The hidden Support menu.
#include "SupportMenu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QMenuBar>

#include "SupportOptionsCodes.h"
#include "common/NotificationCenter.h"

namespace SupportMenu {

namespace {

// Adds, finds, fills and removes a single tagged item on a menu bar. Each call finds the item
// again by its tag, so no pointer is kept between calls. AddSupportMenu must come before
// AddSupportMenuItem, which replaces the whole submenu.
QString SupportTitle() { return QCoreApplication::translate("SupportMenu", "Support"); }

}  // namespace

QAction* SupportMenuItem(QMenuBar* menuBar) {
  if (!menuBar) return nullptr;
  for (QAction* action : menuBar->actions()) {
    // An action without data reads as 0, which is not the tag.
    if (action->data().toInt() == kSupportMenuTag) return action;
  }
  return nullptr;
}

void AddSupportMenu(QMenuBar* menuBar) {
  if (menuBar && !SupportMenuItem(menuBar)) {
    auto* item = new QAction(SupportTitle(), menuBar);
    item->setData(kSupportMenuTag);
    menuBar->addAction(item);
  }
  NotificationCenter::Default().PostNotification({kSupportOptionsMenuShownNotification, nullptr, {}});
}

void DeleteSupportMenu(QMenuBar* menuBar) {
  if (QAction* item = SupportMenuItem(menuBar)) {
    menuBar->removeAction(item);
    // The submenu is a child of the menu bar, not of the item, so deleting the item alone would
    // leave it behind.
    delete item->menu<QMenu*>();
    delete item;
  }
  NotificationCenter::Default().PostNotification({kSupportOptionsMenuRemovedNotification, nullptr, {}});
}

bool AddSupportMenuItem(QMenuBar* menuBar, int tag, OptionChosen chosen) {
  QAction* item = SupportMenuItem(menuBar);
  if (!item) return false;
  const std::string title = SupportOptionTitle(tag);
  if (title.empty()) {
    DeleteSupportMenu(menuBar);
    return false;
  }
  QMenu* earlier = item->menu<QMenu*>();
  auto* submenu = new QMenu(SupportTitle(), menuBar);
  QAction* option = submenu->addAction(QString::fromStdString(title));
  option->setData(tag);
  option->setEnabled(true);
  QObject::connect(option, &QAction::triggered, option, [chosen = std::move(chosen), tag] {
    if (chosen) chosen(tag);
  });
  item->setMenu(submenu);
  // Deleted only once the item has its new submenu.
  delete earlier;
  return true;
}

}  // namespace SupportMenu
