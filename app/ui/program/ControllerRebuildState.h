// What the controller keeps for its rebuilds beyond its own fields: the program's hosts, the
// session's results, the rebuild thread and the lock it shares with the end of a rebuild.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ProgramRebuildHost.h"
#include "RebuildSessionRecords.h"
#include "common/NotificationCenter.h"

class DriveInfoClass;
class ProgramPreviewBrowser;

struct RebuildState {
  ~RebuildState();

  std::unique_ptr<ProgramRebuildHost> host;
  std::unique_ptr<ProgramFileTestsHost> fileTestsHost;
  RebuildSessionResults results;
  // Held around deleting the operation and around the rebuild thread's look at it.
  std::mutex lock;
  std::thread thread;
  // The rebuild thread works in the operation; the end of the rebuild waits until it let go.
  std::atomic<bool> threadInOperation{false};
  // The end of the rebuild came: the rebuild thread leaves the operation.
  std::atomic<bool> finishPending{false};
  // The rebuild's copy of its drive record.
  std::shared_ptr<DriveInfoClass> drive;
  std::vector<NotificationCenter::Token> observers;
  std::unique_ptr<ProgramPreviewBrowser> previewWatch;
};

// Makes the password window the one that asks for disk images' passwords.
void InstallDiskImagePasswordPrompt();

// Reports the exception being handled as its numbered alert (only inside a catch block).
void ReportCaughtException(uint32_t line);
