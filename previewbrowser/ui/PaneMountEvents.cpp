// The panes' mount and unmount events.
#include "PaneMountEvents.h"

#include <QSocketNotifier>

#include "BrowserViewController.h"
#include "core/Log.h"

PaneMountEvents::PaneMountEvents(std::vector<BrowserViewController*> panes, QObject* parent)
    : QObject(parent), mPanes(std::move(panes)) {}

PaneMountEvents::~PaneMountEvents() = default;

int PaneMountEvents::start() {
  const int status = mWatch.Start();
  // No notifier is made after a failure, so the descriptor is used only once the watch has
  // started.
  if (status != 0) return status;
  // Declared after mWatch and so destroyed before it, the notifier does not outlive the watch it
  // listens to.
  mNotifier = std::make_unique<QSocketNotifier>(mWatch.Descriptor(), QSocketNotifier::Read);
  connect(mNotifier.get(), &QSocketNotifier::activated, this, [this] { collect(); });
  return 0;
}

void PaneMountEvents::collect() {
  std::vector<MountEvent> events;
  const int status = mWatch.Collect(&events);
  // A failure is only logged; events already collected are still delivered.
  if (status != 0) WriteLogMessage("mount table could not be read (error %d); the next change reads it again\n", status);
  deliver(events);
}

void PaneMountEvents::deliver(const std::vector<MountEvent>& events) {
  for (const auto& event : events) {
    // Every pane gets an event before the next one starts, which keeps the order of events.
    for (auto* pane : mPanes) {
      if (event.mounted) {
        pane->deviceDidMount(event.entry.target);
      } else {
        pane->deviceWillUnmount(event.entry.target);
        pane->deviceDidUnmount(event.entry.target);
      }
    }
  }
}
