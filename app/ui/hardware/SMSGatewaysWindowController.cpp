// The carrier list dialog's widgets.
#include "SMSGatewaysWindowController.h"

#include <QHeaderView>
#include <QStandardItemModel>
#include <algorithm>

#include "core/Alert.h"
#include "host/PreferenceKeys.h"
#include "ui_SMSGatewaysWindow.h"

// Edits the user's own carriers in an in-memory table. The constructor fills the model from the
// stored list, and adding, removing and typing change the model only. Saving passes the rows to
// StoreCustomCarriers and then has the domain write its file, so cancelling has nothing to undo.
// The domain is borrowed and has to live as long as the dialog can save; the model is a child of
// the dialog and goes with it.
SMSGatewaysWindowController::SMSGatewaysWindowController(PreferenceDomain* domain, QWidget* parent)
    : QDialog(parent), mUi(std::make_unique<Ui::SMSGatewaysWindow>()), mDomain(domain),
      mGateways(new QStandardItemModel(0, 2, this)) {
  mUi->setupUi(this);
  mGateways->setHorizontalHeaderLabels({tr("Carrier"), tr("Gateway Domain")});
  for (const Carrier& carrier : CustomCarriers(*domain))
    mGateways->appendRow({new QStandardItem(carrier.company), new QStandardItem(carrier.gateway)});
  mUi->gatewayTableView->setModel(mGateways);
  mUi->gatewayTableView->horizontalHeader()->setStretchLastSection(true);
  connect(mUi->addButton, &QPushButton::clicked, this, &SMSGatewaysWindowController::AddRow);
  connect(mUi->removeButton, &QPushButton::clicked, this, &SMSGatewaysWindowController::RemoveSelectedRows);
  connect(mUi->saveButton, &QPushButton::clicked, this, &SMSGatewaysWindowController::SaveButtonPressed);
  connect(mUi->cancelButton, &QPushButton::clicked, this, &SMSGatewaysWindowController::CancelButtonPressed);
}

SMSGatewaysWindowController::~SMSGatewaysWindowController() = default;

QTableView* SMSGatewaysWindowController::TableView() const { return mUi->gatewayTableView; }

std::vector<Carrier> SMSGatewaysWindowController::Rows() const {
  // A new QStandardItem has no data until something is typed or set, so its variant is invalid and
  // the cell gives a null text. That keeps an untouched cell apart from one holding an empty text.
  auto cell = [this](int row, int column) {
    const QStandardItem* item = mGateways->item(row, column);
    const QVariant value = item ? item->data(Qt::EditRole) : QVariant();
    return value.isValid() ? value.toString() : QString();
  };
  std::vector<Carrier> rows;
  for (int row = 0; row < mGateways->rowCount(); ++row) rows.push_back({cell(row, 0), cell(row, 1)});
  return rows;
}

void SMSGatewaysWindowController::AddRow() {
  mGateways->appendRow({new QStandardItem(), new QStandardItem()});
  mUi->gatewayTableView->edit(mGateways->index(mGateways->rowCount() - 1, 0));
}

void SMSGatewaysWindowController::RemoveSelectedRows() {
  QList<int> rows;
  // The selection lists cells, not rows. A row with both cells selected comes up twice, and
  // removing it twice would take its neighbour too.
  for (const QModelIndex& index : mUi->gatewayTableView->selectionModel()->selectedIndexes())
    if (!rows.contains(index.row())) rows.push_back(index.row());
  // Rows go from the bottom up because each removal shifts the rows below it: with 1 and 3
  // selected, removing 1 first would turn row 3 into row 2.
  std::sort(rows.begin(), rows.end(), std::greater<int>());
  for (int row : rows) mGateways->removeRow(row);
}

void SMSGatewaysWindowController::SaveButtonPressed() {
  StoreCustomCarriers(mDomain, Rows());
  std::string error;
  if (!mDomain->Synchronize(&error))
    Alert::DisplayAlertMessage(tr("The carrier list could not be saved: %1 Check that your configuration folder can "
                                  "be written, then save again.")
                                   .arg(QString::fromStdString(error)),
                               kAlertStyleWarning);
  done(1);
}

void SMSGatewaysWindowController::CancelButtonPressed() { done(1); }
