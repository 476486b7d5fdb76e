// Passes the system's mount and unmount events to the panes: a mount as deviceDidMount; an
// unmount as deviceWillUnmount and then deviceDidUnmount (the system tells of an unmount only
// once it has happened, so a folder-size walk on the volume ends with the error its next item
// gets). Events are read on the main loop when the mount table changes.
#pragma once

#include <QObject>
#include <memory>
#include <vector>

#include "MountWatch.h"

class BrowserViewController;
class QSocketNotifier;

class PaneMountEvents : public QObject {
  Q_OBJECT
 public:
  explicit PaneMountEvents(std::vector<BrowserViewController*> panes, QObject* parent = nullptr);
  ~PaneMountEvents() override;

  // Starts watching: 0 or an errno value.
  int start();
  // Reads the changes since the last look and passes them on.
  void collect();
  void deliver(const std::vector<MountEvent>& events);

 private:
  std::vector<BrowserViewController*> mPanes;
  MountWatch mWatch;
  std::unique_ptr<QSocketNotifier> mNotifier;
};
