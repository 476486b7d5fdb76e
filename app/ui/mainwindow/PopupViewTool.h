// What the hosted views with a drive popup share as tools of the main window: the view itself
// and the popup's selection, by BSD name. The controller stays its caller's.
#pragma once
#include <QPointer>
#include <QString>
#include <optional>
#include <string>

#include "MainWindowTool.h"

template <class Controller>
class PopupViewTool : public MainWindowTool {
 public:
  explicit PopupViewTool(Controller* controller) : mController(controller) {}
  QWidget* View() override { return mController ? mController->view() : nullptr; }
  QString SelectedBSDName() const override {
    if (!mController) return {};
    const std::optional<std::string> name = mController->SelectedBSDName();
    return name ? QString::fromStdString(*name) : QString();
  }
  bool SelectDriveWithBSDName(const QString& bsdName) override {
    return mController && mController->SelectDriveWithBSDName(bsdName.toStdString());
  }

 protected:
  QPointer<Controller> mController;
};
