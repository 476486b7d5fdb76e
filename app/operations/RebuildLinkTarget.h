// What the rebuild server link reaches outside itself. The link's receiving port hands the
// server's own messages to the running rebuild operation through RebuildLinkTarget, and asks
// the application controller through ServerCommController; the Qt application, the
// command-line client and the tests each implement the controller their own way.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class MessageLogClass;
class DriveInfoClass;

// The running rebuild operation as the link's callback sees it. Called on the thread whose
// run loop holds the link's receiving port.
class RebuildLinkTarget {
 public:
  virtual ~RebuildLinkTarget() = default;
  // A step's result: 'VyDn', 'CmDn', 'CpDD', 'OvDA' or 'OvDn', with the raw bytes.
  virtual void HandleResult(uint32_t code, const uint8_t* data, size_t length) = 0;
  // A progress message ('IOPg', 'OStP', 'Prog', ...), with the raw bytes (never empty).
  virtual void HandleProgress(uint32_t code, const uint8_t* data, size_t length) = 0;
  // The report log the server's 'Lg..' messages add to; null drops them.
  virtual MessageLogClass* MessageLog() = 0;
  // A failure noticed outside the operation's own thread (a stage result of the wrong size):
  // the private and the system code.
  virtual void HandleError(int32_t privateErr, int32_t osErr) = 0;
};

// The application controller as the link sees it.
class ServerCommController {
 public:
  virtual ~ServerCommController() = default;
  // The running rebuild operation, or null; looked up for every message.
  virtual RebuildLinkTarget* RebuilderObject() = 0;
  // The application bundle's folder answered to 'pATH'; empty: none.
  virtual std::string CreateAppBundlePath() = 0;
  // The server's 'ROpF' (the finish record's raw bytes), whether or not an operation runs.
  virtual void RebuildOpFinished(const uint8_t* data, size_t length) = 0;
  // Whether the user asked to cancel the running operation; polled from other threads.
  virtual bool UserRequestedCancel() = 0;
  // The drive record of that device name ("disk2s3"), or null.
  virtual DriveInfoClass* FindDriveByBSDName(const std::string& bsdName) = 0;
  // Whether a preview disk is published (quitting then waits longer for the server).
  virtual bool PreviewDiskExists() = 0;
};
