// The Preferences window.
#include "PreferenceController.h"

#include <QCheckBox>
#include <QVBoxLayout>

// The click handlers use the preferences pointer for as long as the dialog lives, so the object
// must outlive it.
PreferenceController::PreferenceController(BrowserPreferences* preferences, QWidget* parent)
    : QDialog(parent), mPreferences(preferences) {
  setObjectName("Preferences");
  setWindowTitle(tr("Preferences"));
  auto* layout = new QVBoxLayout(this);
  mShowHiddenFiles = new QCheckBox(tr("Show hidden files"), this);
  mShowFileExtensions = new QCheckBox(tr("Show file extensions"), this);
  layout->addWidget(mShowHiddenFiles);
  layout->addWidget(mShowFileExtensions);
  mShowHiddenFiles->setChecked(mPreferences->showHiddenFiles());
  mShowFileExtensions->setChecked(mPreferences->showFileExtensions());
  // Bound to clicked, so only the user's clicks write a preference; filling the boxes with
  // setChecked above does not write the values back.
  connect(mShowHiddenFiles, &QCheckBox::clicked, this, [this](bool on) { mPreferences->setShowHiddenFiles(on); });
  connect(mShowFileExtensions, &QCheckBox::clicked, this,
          [this](bool on) { mPreferences->setShowFileExtensions(on); });
}
