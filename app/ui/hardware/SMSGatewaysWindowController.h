// The dialog in which the user adds carriers and their gateway domains to the shipped list:
// one row per carrier in a table; saving keeps the rows that have both values. Run modally;
// it answers 1 either way.
#pragma once
#include <QDialog>
#include <memory>

#include "NotificationSettings.h"

namespace Ui {
class SMSGatewaysWindow;
}
class QStandardItemModel;
class QTableView;

class SMSGatewaysWindowController : public QDialog {
  Q_OBJECT
 public:
  explicit SMSGatewaysWindowController(PreferenceDomain* domain, QWidget* parent = nullptr);
  ~SMSGatewaysWindowController() override;

  // The rows: column 0 "Company", column 1 "SMSGatewayAddress"; a cell never filled has no value.
  QStandardItemModel* Gateways() const { return mGateways; }
  QTableView* TableView() const;
  // The rows as carriers (a cell without a value gives a null text).
  std::vector<Carrier> Rows() const;

 public slots:
  void AddRow();
  void RemoveSelectedRows();
  void SaveButtonPressed();
  void CancelButtonPressed();

 private:
  std::unique_ptr<Ui::SMSGatewaysWindow> mUi;
  PreferenceDomain* mDomain;
  QStandardItemModel* mGateways;
};
