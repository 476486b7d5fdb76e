// What the Directory view asks of the rest of the application: the rebuild conditions, the
// application controller's flags and rebuild options, whether the rebuild server answers, the
// disk-image rebuild and the main window's banner. AppDirectoryViewHost answers from the
// shared application controller and the global server link; the main window supplies its
// banner state and the disk-image rebuild.
#pragma once
#include <functional>
#include <string>

#include "DirectoryViewRules.h"
#include "RebuildConditions.h"

class DirectoryViewHost : public RebuildConditionsHost {
 public:
  virtual bool canRebuildDiskImages() const = 0;
  virtual bool cancelRequested() const = 0;
  // The application runs in a recovery environment (the popup's items then have no icons).
  virtual bool bootedFromRecovery() const = 0;
  virtual RebuildOptions rebuildOptions() const = 0;
  virtual void setRebuildOptions(const RebuildOptions& options) = 0;
  // Whether the rebuild server answers a ping.
  virtual bool serverAnswers() = 0;
  // Attaches a user FileVault image and asks for its rebuild.
  virtual void rebuildDiskImage(const std::string& imagePath) = 0;
  virtual bool bannerIsDisplayed() const = 0;
  virtual int bannerType() const = 0;
};

class AppDirectoryViewHost : public DirectoryViewHost {
 public:
  // Hooks of the program and the main window; an absent one answers false (0) or does nothing.
  std::function<bool()> canRebuildDiskImagesHook;
  std::function<bool(const DriveInfoClass&, int32_t*)> resultCodeHook;
  std::function<void(const std::string&)> rebuildDiskImageHook;
  std::function<bool()> bannerIsDisplayedHook;
  std::function<int()> bannerTypeHook;

  bool isBusy() const override;
  bool isRebuilding() const override;
  bool isRebuildingDiskImage() const override;
  bool resultCodeOfDrive(const DriveInfoClass& drive, int32_t* code) const override;
  std::string appName() const override;
  bool canRebuildDiskImages() const override;
  bool cancelRequested() const override;
  bool bootedFromRecovery() const override;
  RebuildOptions rebuildOptions() const override;
  void setRebuildOptions(const RebuildOptions& options) override;
  bool serverAnswers() override;
  void rebuildDiskImage(const std::string& imagePath) override;
  bool bannerIsDisplayed() const override;
  int bannerType() const override;
};
