// Numbered alerts: the code-to-alert mapping with its holes, the codes text, placeholders
// replaced in one pass, the catalogues of every language, malformed catalogues, and alerts
// requested from a worker thread while the main thread turns its run loop.
#include <QDir>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "MessagePort.h"
#include "RunLoop.h"
#include "SharedLogCapture.h"
#include "TempDir.h"
#include "app/core/Alert.h"
#include "app/core/AlertNumbers.h"
#include "app/core/PlixAppController.h"

namespace {

// Exercises numbered alerts at two levels. The pure functions, which map codes, format codes, fill
// placeholders and read catalogues, are run against tables of inputs and results. The tests that
// really show an alert create the application first and then an answerer, whose timer presses a
// button inside the alert's modal loop; without it the call would wait for a user. Main bundle
// path, alert style and port folder are process-wide, so a test that changes one puts it back
// before the next test runs.
TEST(AlertMapping, CodeToAlertTable) {
  struct Case {
    int32_t code;
    int32_t alert;
  };
  // The pairs sit on both sides of each edge. 2550, 2555, 2600 and 2605 give 2022, while 2556,
  // 2599 and 2606 fall through to 1000, and 2255 is a hole between 2254 and 2256. Application
  // codes and negative system codes share the one function. A code and an alert may carry the same
  // number without belonging together: code 2004 gives alert 2024, but code 2024 gives alert 2018.
  const Case cases[] = {
      {2852, 2013}, {2016, 2049}, {-108, 2008}, {2033, 1000}, {0, 1000},     {2254, 2006}, {2255, 1000},
      {2256, 2006}, {781, 2006},  {780, 1000},  {770, 2006},  {771, 1000},  {775, 1000},  {777, 1000},
      {2550, 2022}, {2555, 2022}, {2556, 1000}, {2599, 1000}, {2600, 2022}, {2605, 2022}, {2606, 1000},
      {2749, 1000}, {1000, 1002}, {2152, 1002}, {1001, 1001}, {1002, 1003}, {2004, 2024}, {2024, 2018},
      {32, 2006},   {37, 2006},   {38, 1000},   {-56, 2004},  {-35, 2004},  {12650, 2006}, {12173, 2505},
      {2009, 2505}, {4570, 2033}, {4574, 2033}, {4575, 1000}, {2986, 2057}, {2989, 2057}, {2990, 2031},
      {-36, 2006},  {5, 2006},    {2168, 2017}, {2015, 2032}, {-1, 1000},   {99999, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BKApplication::TranslateErrorCodeToAlertDictID(c.code), c.alert) << "code " << c.code;
  }
}

TEST(AlertMapping, CodesText) {
  struct Case {
    int32_t app, os;
    std::optional<int32_t> line;
    const char* text;
  };
  // A zero code is left out as long as the other one is set, so 0 with -108 reads "-108"; two
  // zeros still give "0" rather than an empty text. A line of 0 counts as no line, exactly like an
  // absent one.
  const Case cases[] = {
      {2852, 0, 4129, "2852 : 4129"}, {2016, -43, 120, "2016, -43 : 120"}, {0, -108, std::nullopt, "-108"},
      {0, -108, 0, "-108"},           {2033, 0, std::nullopt, "2033"},     {0, 0, std::nullopt, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(BKApplication::CodesText(c.app, c.os, c.line).toStdString(), c.text);
}

TEST(AlertText, PlaceholdersAreReplacedInOnePass) {
  struct Case {
    const char* text;
    std::vector<QString> params;
    const char* result;
  };
  // Numbers start at 1 and are read to their last digit, so "::10" is parameter ten and not
  // parameter one followed by a zero. In ":::1" the first colon is ordinary text and the remaining
  // "::1" is replaced, giving ":p". The twenty-digit number must neither wrap round to a valid
  // index nor throw; it stays as written.
  const Case cases[] = {
      {"::1 and ::2 and ::3", {"a", "b", "c"}, "a and b and c"},
      {"::1::1", {"x"}, "xx"},
      {"disk ::2 (::3)", {"", "a::3", "2852"}, "disk a::3 (2852)"},  // inserted text is not expanded
      {"::2 ::4", {"a", "b"}, "b ::4"},                              // no parameter: kept
      {"::0 ::10 :::1 ::", {"p"}, "::0 ::10 :p ::"},
      {"::99999999999999999999", {"p"}, "::99999999999999999999"},
      {"", {"p"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceAlertPlaceholders(QString::fromUtf8(c.text), c.params).toStdString(), c.result) << c.text;
  }
}

// The catalogues of every language of the test bundle and of the bundle the build assembled.
std::vector<std::string> CatalogPaths() {
  std::vector<std::string> paths;
  // Both bundles are read, so a fault in the catalogues the build assembled shows up here as well
  // as one in the test bundle's.
  for (std::string bundle : {BW_TEST_BUNDLE_DIR, BW_APP_BUNDLE_DIR}) {
    std::string resources = bundle + "/Contents/Resources";
    for (const auto& entry : std::filesystem::directory_iterator(resources)) {
      std::string name = entry.path().filename().string();
      // The length check drops a folder called just ".lproj", which names no language. A language
      // folder without a catalogue is passed over here and is not reported.
      if (name.size() > 6 && name.ends_with(".lproj") && std::filesystem::exists(entry.path() / "Alerts.plist")) {
        paths.push_back((entry.path() / "Alerts.plist").string());
      }
    }
  }
  return paths;
}

TEST(AlertCatalog, EveryShownAlertIsCompleteInEveryLanguage) {
  // Every alert the mapping reports is one the application shows.
  std::set<int32_t> shown;
  // The insert fails for a number already in the set, so this also catches an alert listed twice.
  for (const auto& alert : ShownAlerts()) EXPECT_TRUE(shown.insert(alert.number).second) << alert.number;
  // The sweep runs over the holes as well as the known codes, so the fallback alert has to be
  // listed too.
  for (int32_t code = -200; code <= 13000; ++code) {
    int32_t alert = TranslateErrorCodeToAlertNumber(code);
    EXPECT_TRUE(shown.count(alert)) << "code " << code << " maps to alert " << alert << ", which is not listed";
  }

  std::vector<std::string> paths = CatalogPaths();
  // With no catalogue found, the loop below would check nothing and the test would pass.
  ASSERT_FALSE(paths.empty());
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::vector<std::pair<int32_t, AlertCatalogEntry>> entries;
    std::string error;
    ASSERT_EQ(ReadAlertCatalog(path, &entries, &error), 0) << error;
    std::map<int32_t, AlertCatalogEntry> byNumber(entries.begin(), entries.end());
    for (const auto& alert : ShownAlerts()) {
      SCOPED_TRACE(alert.number);
      auto it = byNumber.find(alert.number);
      // A fatal check, because the iterator is dereferenced on the next line.
      ASSERT_NE(it, byNumber.end());
      const AlertCatalogEntry& entry = it->second;
      // Also fatal: the scan below is worth doing only for an entry that has a message.
      ASSERT_TRUE(entry.message && !entry.message->isEmpty());
      EXPECT_TRUE(entry.hasStyle && entry.style >= 0 && entry.style <= 2);
      EXPECT_TRUE(entry.defaultButton && !entry.defaultButton->isEmpty());
      if (entry.otherButton) {
        EXPECT_TRUE(entry.alternateButton);  // shown only after an alternate
      }
      // The lowest flag bit in the catalogue has to agree with the application's own list, in
      // every language, or an alert would quit in one language and not in another.
      EXPECT_EQ((entry.flags & 1) != 0, alert.quits);
      for (const auto& text : {entry.message, entry.info}) {
        if (!text) continue;
        std::string s = text->toStdString();
        // Looks for the highest parameter the text asks for. In "::2 (::4)" the first hit reads 2
        // and the second reads 4, so the alert must supply at least four parameters; otherwise the
        // user would see the raw placeholder.
        for (size_t at = s.find("::"); at != std::string::npos; at = s.find("::", at + 2)) {
          size_t digits = s.find_first_not_of("0123456789", at + 2);
          // The first character after the colons is not a digit, so this is plain text and there
          // is no number to convert.
          if (digits == at + 2) continue;
          // When the number ends the text, the search for a non-digit finds nothing and the length
          // becomes huge; substr then cuts it at the end of the string, so the number is still
          // read whole.
          EXPECT_LE(std::stoi(s.substr(at + 2, digits - at - 2)), alert.parameterCount) << s;
        }
      }
    }
  }
}

// A bundle of its own in a temporary folder whose catalogue a test writes.
class ScratchBundle {
 public:
  // The folders are made before the path is switched, so the main bundle always names an existing
  // folder. No catalogue is written yet, which one test uses as a case of its own.
  ScratchBundle() {
    std::filesystem::create_directories(mDir / "X.app/Contents/Resources/en.lproj");
    SetMainBundlePath(mDir / "X.app");
  }
  // This body runs before the temporary folder member is destroyed, so the main bundle is back on
  // the test bundle by the time the folder goes.
  ~ScratchBundle() { SetMainBundlePath(BW_TEST_BUNDLE_DIR); }
  void WriteCatalog(const std::string& bytes) {
    bwtest::WriteFileBytes(mDir / "X.app/Contents/Resources/en.lproj/Alerts.plist", bytes);
  }

 private:
  bwtest::TempDir mDir;
};

std::string Plist(const std::string& body) {
  // The body goes in as it stands, unescaped and unchecked; the malformed cases need that to get
  // broken content inside a proper header.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(AlertCatalog, MalformedCataloguesShowNothing) {
  apptest::EnsureApplication();
  // Has an entry for alert 5, the number requested below, so the truncated case comes back
  // empty-handed because of the cut and not because the number is absent.
  std::string good = Plist("<dict><key>5</key><dict><key>Message</key><string>m</string></dict></dict>");
  std::string nested;
  // Opens 5000 arrays and closes none, so a reader that recurses without a limit would go 5000
  // levels deep before it met the error.
  for (int i = 0; i < 5000; ++i) nested += "<array>";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The garbage bytes need the explicit length, since a string built from the pointer alone would
  // stop at the leading zero byte and merely repeat the empty case. The array and the huge message
  // are well-formed XML: one is refused for not being a dictionary, the other carries over a
  // million characters. The last case has the header of a binary property list with no usable
  // content behind it.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage", std::string("\x00\x01garbage\xff\xfe", 12)},
      {"empty", ""},
      {"array at the top", Plist("<array><string>5</string></array>")},
      {"huge", Plist("<dict><key>5</key><dict><key>Message</key><string>" + std::string(1100000, 'x') +
                     "</string></dict></dict>")},
      {"deeply nested", Plist(nested)},
      {"binary junk", std::string("bplist00") + std::string(40, '\xff')},
  };
  // Lives through all the cases. Should an alert appear after all, it is answered and recorded, so
  // the test fails at the end instead of hanging in a modal loop.
  apptest::AlertAnswerer answerer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchBundle bundle;
    bundle.WriteCatalog(c.bytes);
    // A new capture for each case, so the message found below cannot be left over from the case
    // before.
    bwtest::SharedLogCapture log("AppCoreTests");
    EXPECT_EQ(Alert::PlixAlert(5, {}), -1);
    EXPECT_NE(log.Text().find("Error reading alert plist: "), std::string::npos);
  }
  {
    ScratchBundle bundle;  // no catalogue at all
    bwtest::SharedLogCapture log("AppCoreTests");
    EXPECT_EQ(Alert::PlixAlert(5, {}), -1);
    EXPECT_NE(log.Text().find("Error reading alert plist: "), std::string::npos);
  }
  EXPECT_TRUE(answerer.seen.empty());
}

TEST(AlertCatalog, WrongTypedFieldsCountAsMissing) {
  bwtest::TempDir dir;
  std::string path = dir / "Alerts.plist";
  // Within entry 7 only Info has the right type. Style and Flags hold digits as strings, which
  // must not be converted to numbers.
  bwtest::WriteFileBytes(path, Plist("<dict>"
                                     "<key>7</key><dict><key>Message</key><integer>3</integer>"
                                     "<key>Info</key><string>i</string><key>Style</key><string>2</string>"
                                     "<key>DefaultButton</key><array/><key>Flags</key><string>1</string></dict>"
                                     "<key>8</key><string>not an entry</string>"
                                     "</dict>"));
  AlertCatalogEntry entry;
  bool found = false;
  std::string error;
  // The status tells whether the catalogue could be read, and the found flag whether it has the
  // entry. Looking up 8 or 9 therefore succeeds with status 0 and still finds nothing.
  ASSERT_EQ(LookUpAlertCatalogEntry(path, 7, &entry, &found, &error), 0);
  ASSERT_TRUE(found);
  EXPECT_FALSE(entry.message);
  EXPECT_EQ(entry.info, QString("i"));
  EXPECT_FALSE(entry.hasStyle);
  EXPECT_EQ(entry.style, 0);
  EXPECT_FALSE(entry.defaultButton);
  EXPECT_EQ(entry.flags, 0);
  // The flag is still true from entry 7, so the lookup has to write false itself. An entry that is
  // not a dictionary counts as absent.
  ASSERT_EQ(LookUpAlertCatalogEntry(path, 8, &entry, &found, &error), 0);
  EXPECT_FALSE(found);
  ASSERT_EQ(LookUpAlertCatalogEntry(path, 9, &entry, &found, &error), 0);
  EXPECT_FALSE(found);
}

TEST(Alerts, UnknownNumberShowsNothingAndShortParamArrayIsRefused) {
  apptest::EnsureApplication();
  apptest::AlertAnswerer answerer;
  EXPECT_EQ(Alert::PlixAlert(4242, {}), -1);
  // The array has five elements, fewer than the call needs. It is refused with its own error code
  // instead of being read past its end.
  EXPECT_EQ(Alert::DisplayAlertMessageUsingParamArray(QVariantList{"a", "b", 0, "OK", {}}), kParamErr);
  EXPECT_TRUE(answerer.seen.empty());
}

// A worker asks for a numbered alert while the main thread waits in its run loop; a port
// message sent while the alert is up is handled only after it was answered.
TEST(Alerts, WorkerThreadAlertShowsOnTheMainThreadBeforeAPortMessage) {
  apptest::EnsureApplication();
  bwtest::TempDir runtime;
  // Set before either end of the port exists, so that both look in the temporary folder, and
  // removed only after the local port is invalidated.
  setenv(kMessagePortRuntimeFolderVariable, runtime.Path().c_str(), 1);

  // Needs no lock: the answerer's callback and the port's handler both run on the main thread, and
  // the worker and the sender never touch it.
  std::vector<std::string> events;
  bool nameTaken = false;
  MessagePortRef local = MessagePortCreateLocal(
      "com_zarvex_AlertOrderTest",
      [&](const MessagePortRef&, uint32_t, const MessageBytes&) -> std::optional<MessageBytes> {
        events.push_back("port message handled");
        return std::nullopt;
      },
      [](const MessagePortPeer&) { return true; }, &nameTaken);
  ASSERT_TRUE(local);
  // Ties the handler to the thread that turns this run loop, which here is the main thread.
  MessagePortScheduleWithRunLoop(local, RunLoop::Current(), kRunLoopDefaultMode);

  struct Case {
    bool panel;
    int answer;
    int expected;
  };
  // Button 0 is the default and button 1 the alternate. Both answers are tried with the message
  // box and with the panel, which must return the same values.
  for (const Case c : {Case{false, 0, kAlertDefaultReturn}, Case{false, 1, kAlertAlternateReturn},
                       Case{true, 0, kAlertDefaultReturn}, Case{true, 1, kAlertAlternateReturn}}) {
    SCOPED_TRACE(c.panel ? "panel" : "message box");
    events.clear();
    // Stored before the worker starts, so its request already sees the chosen style.
    gUseAlertPanel.store(c.panel);
    apptest::AlertAnswerer answerer(c.answer);
    std::thread sender;
    // Called from the answerer's timer inside the modal loop, before the button is pressed.
    answerer.onShown = [&] {
      events.push_back("alert shown");
      sender = std::thread([] {
        MessagePortRef remote = MessagePortCreateRemote("com_zarvex_AlertOrderTest", [](const MessagePortPeer&) { return true; });
        if (remote) MessagePortSendRequest(remote, 1, nullptr, 5, 0, nullptr, nullptr);
        // Let the message arrive while the alert is still up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      // Holds the main thread until the message has been sent and the pause is over. The message
      // is then waiting when the alert closes, so the order checked below does not depend on
      // timing.
      sender.join();
      // Recorded just before the click, since the answerer presses the button once this callback
      // returns.
      events.push_back("alert answered");
    };
    std::atomic<int> result{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
      result = Alert::PlixAlert(2508, {"Macintosh HD"});
      done = true;
    });
    // Turns the loop for 500 rounds of 0.02 s, about ten seconds at most. The worker being done is
    // not enough to stop, because the port message is handled only after the answer and is the
    // third event.
    for (int i = 0; i < 500 && !(done && events.size() >= 3); ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.02, false);
    worker.join();
    EXPECT_EQ(result.load(), c.expected);
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].panel, c.panel);
    EXPECT_EQ(answerer.seen[0].message.toStdString(), "Replace the directory of Macintosh HD?");
    EXPECT_EQ(answerer.seen[0].buttons, (std::vector<QString>{"Replace", "Cancel"}));
    // The panel has no icon to record, so only the message box is checked.
    if (!c.panel) {
      EXPECT_EQ(answerer.seen[0].icon, QMessageBox::Critical);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"alert shown", "alert answered", "port message handled"}));
  }
  gUseAlertPanel.store(false);
  // The port's handler refers to the local event list, so the port has to be shut down before that
  // list goes out of scope.
  MessagePortInvalidate(local);
  unsetenv(kMessagePortRuntimeFolderVariable);
}

TEST(Alerts, QuitFlagQuitsOnTheMainThreadAfterTheAnswer) {
  apptest::EnsureApplication();
  // Must exist before the alert is requested: the quit reaches the application through the shared
  // controller, and its state is what the test reads afterwards.
  PlixAppController controller;
  apptest::AlertAnswerer answerer;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    Alert::PlixAlert(2024, {"", "", "2004", "Brindlewick"});
    done = true;
  });
  // The worker's alert is shown by this thread, so the loop has to keep turning until the worker
  // has its answer; joining straight away would leave both waiting for each other.
  for (int i = 0; i < 500 && !done; ++i) RunLoopRunInMode(kRunLoopDefaultMode, 0.02, false);
  worker.join();
  ASSERT_EQ(answerer.seen.size(), 1u);
  EXPECT_EQ(answerer.seen[0].message.toStdString(), "Brindlewick is already running.");
  EXPECT_TRUE(controller.InProcessOfQuitting());

  // An alert without the flag leaves the application running.
  PlixAppController second;
  // Requested on the main thread itself, so no loop is needed here: the alert runs its own modal
  // loop, in which the answerer's timer fires.
  Alert::PlixAlert(2006, {"", "Disk", "2006", "Brindlewick"});
  EXPECT_FALSE(second.InProcessOfQuitting());
}

TEST(ExceptionReports, ExceptionsBecomeTheirNumberedAlerts) {
  apptest::EnsureApplication();
  apptest::AlertAnswerer answerer;
  bwtest::SharedLogCapture log("AppCoreTests");

  // Without codes: application error 2033 at the handler's line, shown as alert 1000.
  AppException bare;
  bare.name = "Foreign";
  bare.reason = "no user info";
  // The exception has no codes, so the given line becomes its line. The name survives, and 2033
  // leads to alert 1000 by the mapping.
  AppException validated = BKApplication::ValidateException(bare, 77);
  ASSERT_TRUE(validated.appError);
  EXPECT_EQ(validated.appError->code, 2033);
  EXPECT_EQ(validated.name, "Foreign");
  BKApplication::ReportException(validated);

  // With codes: unchanged; the disk's name is the second parameter.
  try {
    RaiseAppError(2852, 0, 4129, "Disk\nOne");
  } catch (const AppException& e) {
    // The 1 would show up as the line if the codes were filled in again, so finding 4129 proves
    // they were left alone.
    AppException same = BKApplication::ValidateException(e, 1);
    EXPECT_EQ(same.appError->line, 4129);
    BKApplication::ReportException(same);
  }

  // A disk-code exception without a parameter string: an empty disk name.
  BKApplication::DisplayException(CExceptionCodes(0, -108, 55));

  ASSERT_EQ(answerer.seen.size(), 3u);
  // The two blanks after "Disk:" surround an empty disk name.
  EXPECT_EQ(answerer.seen[0].info.toStdString(), "The last operation did not finish. Disk:  (2033 : 77)");
  EXPECT_EQ(answerer.seen[1].message.toStdString(), "The rebuild service stopped answering.");
  EXPECT_EQ(answerer.seen[1].info.toStdString(), "Brindlewick lost the link to its rebuild service. (2852 : 4129)");
  EXPECT_EQ(answerer.seen[2].message.toStdString(), "Brindlewick ran out of memory.");
  EXPECT_EQ(answerer.seen[2].info.toStdString(), "Quit other programs and try again. (-108 : 55)");
  // The disk's name is logged escaped, on one line.
  EXPECT_NE(log.Text().find("Disk\\nOne"), std::string::npos);
}

TEST(ExceptionReports, AnExceptionEscapingAnEventHandlerIsReported) {
  BKApplication* app = apptest::EnsureApplication();
  apptest::AlertAnswerer answerer;
  // Context object of both timers: a handler still pending when the test ends is dropped with it.
  QObject target;
  // The two handlers throw different exception types, and both must be caught while the event is
  // delivered. Otherwise they would unwind through processEvents into the test.
  QTimer::singleShot(0, &target, [] { RaiseAppError(2168, 0, 10, "Backup"); });
  QTimer::singleShot(0, &target, [] { ThrowExceptionCodeWithParam(2016, -43, nullptr, 20); });
  for (int i = 0; i < 100 && answerer.seen.size() < 2; ++i) app->processEvents(QEventLoop::AllEvents, 20);
  // The second handler may run inside the first alert's modal loop: the order is Qt's.
  std::set<std::string> texts;
  // Message and information are joined, so a text that turned up in the wrong alert would be
  // noticed even though the order is ignored.
  for (const auto& seen : answerer.seen) texts.insert(seen.message.toStdString() + " / " + seen.info.toStdString());
  EXPECT_EQ(texts, (std::set<std::string>{
                       "The volume Backup could not be mounted. / Brindlewick tried to mount it after the rebuild. "
                       "(2168 : 10)",
                       "Brindlewick could not start its services. / The administrator's rights are needed. "
                       "(2016, -43 : 20)"}));
}

}  // namespace

namespace {

TEST(ExceptionReports, DiskCodeExceptionsCarryAndCopyTheirParameter) {
  struct Case {
    const char* param;
  };
  for (const Case c : {Case{"Macintosh HD"}, Case{nullptr}}) {
    CExceptionCodes kept(0, 0, 0);
    // The old value must vanish when the caught exception has no parameter: assignment has to copy
    // the absence too, not just a present text.
    kept.mParamString = "stale";
    try {
      ThrowExceptionCodeWithParam(2016, -43, c.param, 321);
    } catch (const CExceptionCodes& e) {
      // The copy outlives the exception, which is destroyed at the end of the handler, so the
      // checks below also prove that the copy stands on its own.
      kept = e;
    }
    EXPECT_EQ(kept.mPrivateErrCode, 2016);
    EXPECT_EQ(kept.mOSErrCode, -43);
    EXPECT_EQ(kept.mLineNumber, 321);
    EXPECT_EQ(kept.mParamString.has_value(), c.param != nullptr);
    if (c.param) {
      EXPECT_EQ(*kept.mParamString, c.param);
    }
  }
  // Codes are kept as 16-bit values.
  try {
    // Only the low 16 bits remain: 0x12345 becomes 0x2345, and 0x10000 - 36 = 65500 becomes -36
    // once read as a signed value.
    ThrowExceptionCodeWithParam(0x12345, 0x10000 - 36, "x", 1);
  } catch (const CExceptionCodes& e) {
    EXPECT_EQ(e.mPrivateErrCode, static_cast<int16_t>(0x2345));
    EXPECT_EQ(e.mOSErrCode, -36);
  }
}

}  // namespace
