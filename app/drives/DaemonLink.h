// The application's link to the hardware-monitoring daemon: finds, launches, restarts, pings
// and stops the daemon, and sends it requests over its message port in the user's runtime
// folder. The daemon is the process of this user whose executable is the bundle's
// Contents/Helpers/BrindlewickDaemon; a process is never taken for it by its name. One link
// per application, registered process-wide. Main thread only: every wait turns the main run
// loop, and the busy mark makes a ping during a request count the daemon as alive.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FolderDescriptors.h"
#include "MessagePort.h"
#include "core/StatusCodes.h"

struct SmartDeviceRecord;

// The link's own statuses.
inline constexpr StatusCode kDaemonNoAnswerAfterLaunch = 2776;  // the launched daemon did not answer in time
inline constexpr StatusCode kDaemonWrongAnswer = 2777;          // the daemon answered the ping wrongly or not at all
inline constexpr StatusCode kDaemonNotFound = 2778;             // the daemon's executable was not found
inline constexpr StatusCode kDaemonPortUnreachable = 2779;      // connect failure, send time-out, invalid port
inline constexpr StatusCode kDaemonNoRuntimeFolder = 2780;      // the user's runtime folder could not be prepared
inline constexpr StatusCode kDaemonNotConnected = 22;           // not connected, or bad arguments
// A 4-byte report reply holding 0: the daemon said nothing.
inline constexpr StatusCode kDaemonEmptyReport = 2;

struct DaemonLinkSettings {
  // The daemon's program; empty: the main bundle's Contents/Helpers/BrindlewickDaemon.
  std::string executable;
  // Variables added to the daemon's environment after the passed-on ones (tests only).
  std::vector<std::string> extraEnvironment;
  // How long a launched daemon has to answer its first ping.
  double launchSeconds = 60;
  // Environment answers; each absent one answers false.
  std::function<bool()> appDiskIsLocked;
  std::function<bool()> bootedFromDiscOrRHD;
  // Whether automatic checks are on; absent: BKPrefHWCheckAutomatically of the application's domain.
  std::function<bool()> automaticChecks;
};

class PlixDaemonComm {
 public:
  // Makes the link and registers it process-wide.
  explicit PlixDaemonComm(DaemonLinkSettings settings = DaemonLinkSettings());
  // Unregisters the link (the daemon is left as it is: Stop ends it when it should end).
  ~PlixDaemonComm();
  PlixDaemonComm(const PlixDaemonComm&) = delete;
  PlixDaemonComm& operator=(const PlixDaemonComm&) = delete;

  // Restarts the daemon (one that is asked to quit but still runs and answers stays in use)
  // and connects to it.
  StatusCode Start();
  // At quit: the daemon is told 'AQut' and left running when automatic checks are on, the
  // application was not started from its boot disc or a Recovery system and its disk is
  // writable; otherwise it is told 'QUIT' and ended if it lingers.
  void Stop();
  // Whether the daemon is alive; *pidHolder gets its process ID (0 when none runs); *status
  // gets 2777 for a wrong answer.
  bool Ping(int32_t* pidHolder, StatusCode* status);

  // 'PrCh': the user changed the hardware settings; the daemon's status.
  StatusCode PrefsChanged();
  // 'SSEm': sends the test-mail record (version 5, 5,412 bytes, the password in the clear).
  // The daemon's status, or 0 with its result text in *replyText.
  StatusCode SendTestEmail(const std::vector<uint8_t>& record, std::string* replyText);
  // 'HwTs': a manual test of the record's disk. With statusOnly the daemon's 4-byte status goes
  // to *status; otherwise the report text (UTF-16 units) to *text, or the status to *status
  // (a status of 0 there is 2).
  StatusCode TestDevice(const SmartDeviceRecord& record, bool statusOnly, std::vector<uint16_t>* text,
                        int32_t* status);

  // Connects to the daemon's port; with retry for up to 5 s.
  StatusCode Connect(bool retry);
  StatusCode SendQuit();
  void Shutdown();
  void UpdateKeepRunning();
  // The daemon's program: 0, or -43 when it is not there.
  StatusCode LocateExecutable(std::string* path) const;
  StatusCode Launch();
  // Quits a running daemon (with force: politely, then by signal); whether one still runs.
  bool QuitRunning(StatusCode* status, bool force);
  StatusCode Restart(bool* kept);

  // The process ID of a running daemon of this user, or 0.
  int32_t FindDaemon() const;
  // The variables the daemon is started with: HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR,
  // DBUS_SESSION_BUS_ADDRESS and the locale's, as this process has them, then the extra ones.
  std::vector<std::string> DaemonEnvironment() const;

  int32_t pid() const { return mPid; }
  bool connected() const { return mConnected; }
  bool keepRunning() const { return mKeepRunning; }
  bool acknowledged() const { return mAcknowledged; }
  bool busy() const { return mBusy; }

 private:
  // Sends a request with the convention of every request: 22 when not connected, the port's
  // failures as 2779, a receive time-out as it is.
  StatusCode Request(uint32_t id, const MessageBytes& payload, double sendSeconds, double receiveSeconds,
                     MessageBytes* reply);
  void Disconnect();
  // Ends the process when it is still this user's daemon.
  void KillDaemon(int32_t pid, int signal) const;
  bool AutomaticChecks() const;
  std::string DaemonPath() const;

  DaemonLinkSettings mSettings;
  int32_t mPid = 0;
  MessagePortRef mPort;
  Descriptor mFolder;  // the runtime folder the port was reached in
  bool mConnected = false;
  bool mKeepRunning = false;
  bool mAcknowledged = false;
  bool mBusy = false;
};

// The registered link; null when none.
PlixDaemonComm* RegisteredDaemonLink();
