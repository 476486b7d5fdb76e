// The System Information window.
#include "SystemInfoWindow.h"

#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>

#include "ReportRenderer.h"
#include "SystemInformation.h"

// Joins the heading and the information block, both built from the same facts, in one new document
// shown in a read-only browser. Closing deletes the window, so it must be created with new.
SystemInfoWindow::SystemInfoWindow(const SystemFacts& facts, bool bootedFromDiscOrRecovery, QWidget* parent)
    : QDialog(parent), mText(new QTextBrowser(this)) {
  setWindowTitle(tr("System Information"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(mText);
  mText->setReadOnly(true);
  auto* document = new QTextDocument(mText);
  // Either part may be nullptr; the window then opens without it.
  if (std::unique_ptr<QTextDocument> heading = BuildSystemInfoHeading(facts)) AppendDocument(document, *heading);
  if (std::unique_ptr<QTextDocument> block = BuildSystemInfoText(facts, bootedFromDiscOrRecovery))
    AppendDocument(document, *block);
  mText->setDocument(document);
  resize(520, 360);
}
