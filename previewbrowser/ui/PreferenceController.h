// The Preferences window: one check box per preference, showing the stored value when the
// window is made, storing and announcing each click.
#pragma once

#include <QDialog>

#include "BrowserPreferences.h"

class QCheckBox;

class PreferenceController : public QDialog {
  Q_OBJECT
 public:
  explicit PreferenceController(BrowserPreferences* preferences, QWidget* parent = nullptr);

  QCheckBox* showHiddenFilesCheckBox() const { return mShowHiddenFiles; }
  QCheckBox* showFileExtensionsCheckBox() const { return mShowFileExtensions; }

 private:
  BrowserPreferences* mPreferences;
  QCheckBox* mShowHiddenFiles;
  QCheckBox* mShowFileExtensions;
};
