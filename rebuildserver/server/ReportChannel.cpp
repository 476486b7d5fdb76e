// The session's senders: progress messages with their batching and run-loop turns,
// report-log entries, step results, and the minimum step time.
#include <cstring>

#include "core/Log.h"
#include "ProgressMessages.h"
#include "RebuildProcessHandler.h"
#include "RunLoop.h"
#include "RunLoopClock.h"
#include "ServerControl.h"

namespace {

// Run-loop turns after a message: none, a zero-time-out turn, or one of up to 0.1 s.
constexpr double kNoTurn = -1;
constexpr double kZeroTurn = 0;
constexpr double kShortTurn = 0.1;

// Zero still passes the test and gives the run loop one turn without waiting. Only a negative
// value such as kNoTurn skips it, so the two must not be merged.
void TurnRunLoop(double seconds) {
  if (seconds >= 0) RunLoopRunInMode(kRunLoopDefaultMode, seconds, true);
}

// Without a server control object there are no timers to reset and the call does nothing.
void ResetServerTimers() {
  if (ServerControlClass* server = GetServerControl()) server->ResetTimers();
}

// How many steps must gather before SendSteps sends a message: a hundredth of the total, rounded
// down, so 250 steps give 2. Below 100 a phase reports every step, while a plain count waits for
// its whole total: 40 steps give one message at the 40th. A plain total of 0 yields 0, which
// SendSteps raises to 1.
uint32_t GranularityFor(uint32_t total, bool phase) {
  if (total < 100) return phase ? 1 : total;
  return total / 100;
}

}  // namespace

// The problem line is logged only when the port is invalid; the result is then 0, the same as for
// a delivered message, and the run loop gets no turn. A failed send is not logged here but handed
// back as the status, after the turn.
int32_t RebuildProcessHandlerClass::SendMessage(uint32_t code, const MessageBytes* data, const char* problemLine,
                                                double turnSeconds, bool resetsTimers) {
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("%s", problemLine);
    return 0;
  }
  int32_t status = MessagePortSendRequest(mAppPort, code, data, kServerSendTimeout, 0, nullptr, nullptr);
  // Only a delivered message resets the timers, and only for senders that ask for it.
  if (status == kMessagePortSuccess && resetsTimers) ResetServerTimers();
  TurnRunLoop(turnSeconds);
  return status;
}

// The counters start afresh before the message goes out, so they hold for the new total even when
// the send fails or there is no port.
int32_t RebuildProcessHandlerClass::SendStepTotal(uint32_t code, uint32_t total, bool phase, const char* problemLine,
                                                  bool resetsTimers) {
  mTotalSteps = total;
  mStepsDone = 0;
  mGranularity = GranularityFor(total, phase);
  MessageBytes data = EncodeU32Values({total});
  return SendMessage(code, &data, problemLine, kShortTurn, resetsTimers);
}

int32_t RebuildProcessHandlerClass::SendStepCount(uint32_t total) {
  return SendStepTotal(kMsgPrSC, total, false, "Problem attempting to send step count message\n", true);
}

int32_t RebuildProcessHandlerClass::SendResetStepCount(uint32_t total) {
  return SendStepTotal(kMsgRsPg, total, false, "Problem attempting to send reset step count message\n", false);
}

// Steps gather here until they reach the granularity, and the message carries the steps since the
// last one, not a running total. With a granularity of 2, two calls of one step each send nothing
// and then a 2. A call made while a message is in flight only adds to the count and returns 0.
int32_t RebuildProcessHandlerClass::SendSteps(uint32_t count, uint32_t value) {
  mStepsDone += count;
  if (mGranularity == 0) mGranularity = 1;
  if (mProgressInFlight || mStepsDone < mGranularity) return 0;
  mProgressInFlight = 1;
  // A value of 0 is left out, so the message holds either one number or two.
  MessageBytes data = value != 0 ? EncodeU32Values({mStepsDone, value}) : EncodeU32Values({mStepsDone});
  int32_t status = SendMessage(kMsgProg, &data, "Problem attempting to send progress steps message\n", kNoTurn, false);
  // Cleared before the run loop turns: steps counted by a handler during that turn are kept for
  // the next message. This is why the send above asks for no turn of its own.
  mStepsDone = 0;
  TurnRunLoop(kZeroTurn);
  mProgressInFlight = 0;
  return status;
}

// Sets the same counters as a step total, so a new phase drops steps not yet reported.
int32_t RebuildProcessHandlerClass::SendBeginPhase(uint32_t total, uint32_t stringList, uint32_t stringIndex) {
  mTotalSteps = total;
  mStepsDone = 0;
  mGranularity = GranularityFor(total, true);
  MessageBytes data = EncodeU32Values({total, stringList, stringIndex});
  return SendMessage(kMsgPhas, &data, "Problem attempting to send progress begin phase message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendCompletePhase(uint8_t flag) {
  MessageBytes data = EncodeU8Value(flag);
  return SendMessage(kMsgPhsC, &data, "Problem attempting to send progress begin phase message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendOperationString(uint32_t stringList, uint32_t stringIndex) {
  MessageBytes data = EncodeU32Values({stringList, stringIndex});
  return SendMessage(kMsgOStr, &data, "Problem attempting to send progress set operation string\n", kShortTurn, false);
}

int32_t RebuildProcessHandlerClass::SendOperationStringWithParams(uint32_t stringList, uint32_t stringIndex,
                                                                  const ProgressStringParams& params) {
  MessageBytes data = EncodeOperationStringWithParams(stringList, stringIndex, params);
  return SendMessage(kMsgOStP, &data, "Problem attempting to send progress set operation string with params\n",
                     kNoTurn, false);
}

int32_t RebuildProcessHandlerClass::SendDeterminate(uint8_t determinate) {
  MessageBytes data = EncodeU8Value(determinate);
  return SendMessage(kMsgPrBT, &data, "Problem attempting to send progress determinate message\n", kShortTurn, true);
}

int32_t RebuildProcessHandlerClass::SendIOErrorCount(uint32_t count) {
  MessageBytes data = EncodeU32Values({count});
  return SendMessage(kMsgIOPg, &data, "Problem attempting to send I/O error count message\n", kZeroTurn, false);
}

int32_t RebuildProcessHandlerClass::SendThrashing() {
  return SendMessage(kMsgVMPg, nullptr, "Problem attempting to send vm thrashing message\n", kZeroTurn, false);
}

// Parts of a report entry go out without a run-loop turn or a timer reset. The line number in the
// log tells which sender failed to find a port.
int32_t RebuildProcessHandlerClass::SendReportData(uint32_t code, const MessageBytes& data, long line) {
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("Problem attempting to send log data message. [%ld]\n", line);
    return 0;
  }
  return MessagePortSendRequest(mAppPort, code, &data, kServerSendTimeout, 0, nullptr, nullptr);
}

int32_t RebuildProcessHandlerClass::SendReportStart(uint32_t messageCode, uint32_t subCode) {
  MessageBytes data = EncodeU32Values({messageCode, subCode});
  return SendMessage(kMsgLgSt, &data, "Problem attempting to send start log message\n", kNoTurn, false);
}

int32_t RebuildProcessHandlerClass::SendReportDisk(uint32_t value) {
  return SendReportData(kMsgLgDK, EncodeU32Values({value}), __LINE__);
}

// IDs 0 to 2 go out as the disk part; 3 is the first sent as a folder.
int32_t RebuildProcessHandlerClass::SendReportFolderID(uint32_t folderID) {
  // The root and its parent are the volume itself.
  if (folderID < 3) return SendReportDisk(2);
  return SendReportData(kMsgLgFD, EncodeU32Values({folderID}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportFileID(uint32_t fileID) {
  return SendReportData(kMsgLgFL, EncodeU32Values({fileID}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportSubCode(uint32_t value) {
  return SendReportData(kMsgLgES, EncodeU32Values({value}), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportPath(const char* path) {
  return SendReportData(kMsgLgP8, EncodeTextValue(path), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportDirName(const char* name) {
  return SendReportData(kMsgLgD8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportLinkName(const char* name) {
  return SendReportData(kMsgLgL8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportFileName(const char* name) {
  return SendReportData(kMsgLgF8, EncodeTextValue(name), __LINE__);
}

int32_t RebuildProcessHandlerClass::SendReportEnd() {
  MessageBytes data = EncodeTextValue(kReportEndText);
  return SendMessage(kMsgLgEn, &data, "Problem attempting to send end log message\n", kNoTurn, false);
}

// An entry is a start, its parts and an end, in that order. If the start fails, nothing more is
// sent, so no parts arrive without one. The statuses of the parts are dropped, and the result is
// that of the end. A value of 0 sends no sub-code part.
int32_t RebuildProcessHandlerClass::ReportMessage(uint32_t messageCode, uint32_t value) {
  int32_t status = SendReportStart(messageCode, 0);
  if (status != 0) return status;
  SendReportDisk(2);
  if (value != 0) SendReportSubCode(value);
  return SendReportEnd();
}

// The caller gets no status: a missing port or a failed send shows only in the log.
void RebuildProcessHandlerClass::SendStepDone(uint32_t code, MessageBytes data) {
  const std::string name = CodeToString(code);
  if (!MessagePortIsValid(mAppPort)) {
    WriteLogMessage("Problem attempting to send %s complete message: no application port\n", name.c_str());
    return;
  }
  int32_t status = MessagePortSendRequest(mAppPort, code, &data, kServerSendTimeout, 0, nullptr, nullptr);
  if (status == kMessagePortSuccess) {
    ResetServerTimers();
  } else {
    WriteLogMessage("Problem attempting to send %s complete message: %d\n", name.c_str(), status);
  }
  data.clear();
  TurnRunLoop(kZeroTurn);
}

// RunReplace passes this as the callback of the safe copy; the in-place write has none.
void RebuildProcessHandlerClass::SendCopyPhaseOneDone() {
  SendMessage(kMsgTLoC, nullptr, "Problem attempting to send directory copy phase one complete message\n", kShortTurn,
              true);
}

// Waits in turns of at most 0.1 s, so run-loop sources are still served meanwhile. The time counts
// from mStepStartTime, which the step must set first; a step that already took long enough returns
// at once. ReplaceDirectory calls this before sending its result, so the wait delays that message.
void RebuildProcessHandlerClass::EnsureMinimumStepTime() {
  RunLoopClock& clock = CurrentRunLoopClock();
  while (clock.WallSeconds() - mStepStartTime < kMinimumStepSeconds) RunLoopRunInMode(kRunLoopDefaultMode, 0.1, true);
}
