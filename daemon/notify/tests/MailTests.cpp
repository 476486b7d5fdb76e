// Mail through the real mail program to an SMTP server (aiosmtpd) with STARTTLS, a login and a
// certificate of a test authority made for the run; the program's command line, input and
// result as the daemon hands and reads them; the mail command; the settings check.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "MachineIdentity.h"
#include "NotifierTestSupport.h"
#include "SharedLogCapture.h"
#include "Subprocess.h"

using namespace notifytest;

namespace {

constexpr char kAccount[] = "mailuser";
// The semicolon and $(x) would be changed by a shell that saw them unquoted, so a login that
// succeeds shows the password arrived byte for byte. The text is also distinctive enough to search
// for in logs, replies and arguments.
constexpr char kPassword[] = "s3cret-Pa55;$(x)";
constexpr double kNow = 2'000'000'000;

std::string DecodeBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    // Bits already written out are never cleared. They move off the top of the unsigned value,
    // which is well defined, and the 0xFF mask below hides the rest.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

struct ReceivedMail {
  std::string headers;
  std::string body;
};

// The headers keep the line end of their last line (split + 2), so a search for "Name: value\r\n"
// also works on the last header. The body starts after the empty line (split + 4) and is taken as
// one Base64 text. Without an empty line everything counts as headers and the body is empty.
ReceivedMail ReadMail(const std::string& path) {
  const std::string raw = ReadAll(path);
  const size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return {raw, ""};
  return {raw.substr(0, split + 2), DecodeBase64(raw.substr(split + 4))};
}

// The address is zeroed, so bind asks for port 0 and the kernel picks a free one, which
// getsockname reads back. After close nothing holds the port: it serves as a closed port now and
// can be given to a server later, as long as no other program takes it in between.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  return ntohs(a.sin_port);
}

// The keys are static and shared by the tests of this suite, while googletest builds a new fixture
// object for each test, so mDir and mPort start fresh every time. Files such as mail.1 therefore
// come from the running test alone.
class MailTest : public ::testing::Test {
 protected:
  // One test authority and a server certificate for localhost, made once for the program.
  static void SetUpTestSuite() {
    sKeys = new bwtest::TempDir;
    const bwtest::TempDir& k = *sKeys;
    // TLS clients check the host name against subjectAltName, so the certificate has to list
    // localhost, the name the mail settings below use.
    WriteFileBytes(k / "ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    // The order matters: the authority's key and certificate come first, then the server's key and
    // signing request, and the last step needs the files of both to issue server.pem.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         k / "ca.key", "-out", k / "ca.pem", "-days", "2", "-subj", "/CN=Brindlewick Test Authority"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         k / "server.key", "-out", k / "server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", k / "server.csr", "-CA", k / "ca.pem", "-CAkey", k / "ca.key",
         "-CAcreateserial", "-out", k / "server.pem", "-days", "2", "-extfile", k / "ext"},
    };
    for (const auto& step : steps) {
      const auto result = bwtest::RunCommand(step, {}, 60);
      // googletest still runs the tests after an early return here, so the error text is kept for
      // SetUp, which checks it before each test.
      if (result.exitCode != 0) {
        sKeyError = result.err;
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    delete sKeys;
    sKeys = nullptr;
  }
  static void WriteFileBytes(const std::string& path, const std::string& bytes) { bwtest::WriteFileBytes(path, bytes); }

  void SetUp() override { ASSERT_TRUE(sKeyError.empty()) << sKeyError; }

  // Starts the SMTP server with extra options; its folder is mDir/server.
  std::unique_ptr<BackgroundProgram> StartServer(const std::vector<std::string>& options) {
    const std::string folder = mDir / "server";
    mkdir(folder.c_str(), 0700);
    // A test may start a second server in the same folder. A port file left by the first would end
    // the wait below at once and give the old port.
    unlink((folder + "/port").c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", ToolPath("smtp_server.py"), folder};
    argv.insert(argv.end(), options.begin(), options.end());
    auto server = std::make_unique<BackgroundProgram>(argv);
    // This is EXPECT and not ASSERT because the ASSERT macros return without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(WaitForFile(folder + "/port", 20)) << "the SMTP server did not start";
    mPort = std::atoi(ReadAll(folder + "/port").c_str());
    return server;
  }
  std::vector<std::string> SecureServerOptions() {
    return {"--cert", *sKeys / "server.pem", "--key", *sKeys / "server.key", "--require-starttls",
            "--auth", kAccount, kPassword};
  }
  std::string ServerFile(const std::string& name) { return mDir / ("server/" + name); }

  // The authority file makes the mail program accept the certificate made for this run. The bounds
  // of 2 and 3 seconds keep the tests with a dead or silent server short, and the fixed clock
  // makes report and retry times exact.
  DaemonNotifier MailNotifier() {
    DaemonNotifier notifier(Texts);
    notifier.mailerPath = BW_MAILER_PROGRAM;
    notifier.mailerAuthorityFile = *sKeys / "ca.pem";
    notifier.workFolder = mDir.Path();
    notifier.mailConnectSeconds = 2;
    notifier.mailTotalSeconds = 3;
    notifier.clock = [] { return kNow; };
    return notifier;
  }

  bwtest::TempDir mDir;
  int mPort = 0;
  static inline bwtest::TempDir* sKeys = nullptr;
  static inline std::string sKeyError;
};

}  // namespace

// One mail is sent directly and two come from a scheduled run, one by email and one by text. All
// three must reach the server with the same subject and sender, each with its own recipient.
TEST_F(MailTest, SampleScheduledAndTextMailArriveWholeOverStartTLSWithLogin) {
  bwtest::SharedLogCapture log("MailTests");
  auto server = StartServer(SecureServerOptions());
  MailSettingsBlock email = MailBlock("localhost", static_cast<uint32_t>(mPort), "owner@example.org",
                                      "Disk report \xC3\xA9t\xC3\xA9");
  UseLogin(&email, kAccount, kPassword);
  // The copy is taken after UseLogin, so the text message block has the same server, subject and
  // login and differs only in its recipient.
  MailSettingsBlock text = email;
  SetField(text.mRecipients, sizeof text.mRecipients, "5551234@sms.example.net");
  text.mRecipientsLength = 23;

  DaemonNotifier notifier = MailNotifier();
  std::string reply;
  ASSERT_EQ(notifier.SendNotificationMail("Sample body \xE2\x9C\x93\nsecond line", MailKind::kEmail, &email, &reply), 0);
  EXPECT_EQ(reply, "Mail sent.");

  notifier.settings.notifyByEmail = notifier.settings.notifyByText = true;
  notifier.settings.haveEmailBlock = notifier.settings.haveTextBlock = true;
  notifier.settings.email = email;
  notifier.settings.text = text;
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzz", "Model X", "SER1"}, 7052, 30, 0, 0);
  EXPECT_TRUE(notifier.FinishRun());

  std::string host, user;
  ASSERT_TRUE(GetHostNameText(&host));
  ASSERT_TRUE(GetIdentityUserName(&user));
  const std::string identity = "This computer:\nName: " + host + "\nUser: " + user + "\n";
  struct Expected {
    const char* file;
    std::string envelopeTo;
    std::string bodyStart;
  };
  // The server numbers the mails as they arrive, so this list also fixes the order: the direct
  // mail, then the run's email before its text message. The computer's name and user follow each
  // message on a new line.
  const std::vector<Expected> expected = {
      {"mail.1", "owner@example.org", "Sample body \xE2\x9C\x93\nsecond line\n" + identity},
      {"mail.2", "owner@example.org", "Disk Model X (SER1) on none is failing.\n" + identity},
      {"mail.3", "5551234@sms.example.net", "Disk Model X (SER1) on none is failing.\n" + identity},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.file);
    const ReceivedMail mail = ReadMail(ServerFile(e.file));
    EXPECT_NE(mail.headers.find("X-Envelope-To: " + e.envelopeTo + "\r\n"), std::string::npos) << mail.headers;
    // The subject has letters outside ASCII, so the header must carry it as an encoded word: UTF-8
    // bytes in Base64.
    EXPECT_NE(mail.headers.find("Subject: =?UTF-8?B?RGlzayByZXBvcnQgw6l0w6k=?=\r\n"), std::string::npos)
        << mail.headers;
    EXPECT_NE(mail.headers.find("From: daemon@example.org\r\n"), std::string::npos);
    EXPECT_EQ(mail.body.substr(0, e.bodyStart.size()), e.bodyStart);
  }
  // With mail.4 absent, the run sent each of its two mails once.
  EXPECT_NE(access(ServerFile("mail.4").c_str(), F_OK), 0);
  const std::string commands = ReadAll(ServerFile("commands"));
  // find gives the first place of each word, so even the earliest AUTH has to come after STARTTLS.
  // A missing STARTTLS gives npos, the largest value, and fails as well.
  EXPECT_LT(commands.find("STARTTLS"), commands.find("AUTH")) << commands;
  EXPECT_EQ(log.Text().find(kPassword), std::string::npos);
  EXPECT_EQ(reply.find(kPassword), std::string::npos);
  // Every mail's private folder is gone.
  EXPECT_EQ(bwtest::RunCommand({"find", mDir.Path(), "-maxdepth", "1", "-name", "mail.*"}).out, "");
}

TEST_F(MailTest, Port465SpeaksTLSFromTheStartToATrustedServer) {
  // The one test that takes this fixed port; a machine where it is taken cannot run it.
  auto server = StartServer({"--cert", *sKeys / "server.pem", "--key", *sKeys / "server.key", "--implicit-tls",
                             "--port", "465", "--auth", kAccount, kPassword});
  // Ports below 1024 often need extra rights. If the server could not take the port, the test
  // stops here instead of failing later with a misleading mail error.
  ASSERT_EQ(mPort, 465);
  MailSettingsBlock block = MailBlock("localhost", 465, "owner@example.org");
  UseLogin(&block, kAccount, kPassword);
  DaemonNotifier notifier = MailNotifier();
  std::string reply;
  EXPECT_EQ(notifier.SendNotificationMail("over TLS", MailKind::kEmail, &block, &reply), 0) << reply;
  EXPECT_EQ(ReadMail(ServerFile("mail.1")).body.substr(0, 9), "over TLS\n");
  EXPECT_EQ(ReadAll(ServerFile("commands")).find("STARTTLS"), std::string::npos);

  // Without the test authority the server's certificate is not trusted and nothing is sent.
  notifier.mailerAuthorityFile.clear();
  // The server and login are unchanged, so the missing authority alone turns success into status
  // 4. The missing mail.2 shows that no message was handed over.
  EXPECT_EQ(notifier.SendNotificationMail("untrusted", MailKind::kEmail, &block, &reply), 4);
  EXPECT_NE(access(ServerFile("mail.2").c_str(), F_OK), 0);
}

// The server has no certificate and is willing to take a login in clear, so only the sending side
// can hold the login back. It must do so both with mUseSSL set and with it off, even though the
// mail then fails.
TEST_F(MailTest, NoLoginIsSentWithoutTLS) {
  auto server = StartServer({"--auth", kAccount, kPassword, "--auth-in-clear"});
  for (uint8_t ssl : {1, 0}) {
    SCOPED_TRACE(static_cast<int>(ssl));
    MailSettingsBlock block = MailBlock("localhost", static_cast<uint32_t>(mPort), "owner@example.org");
    block.mUseSSL = ssl;
    UseLogin(&block, kAccount, kPassword);
    DaemonNotifier notifier = MailNotifier();
    std::string reply;
    EXPECT_NE(notifier.SendNotificationMail("body", MailKind::kEmail, &block, &reply), 0);
    // A reply of four characters or fewer could be read as a status word such as 7018, so a
    // readable reason has at least five.
    EXPECT_GE(reply.size(), 5u);
  }
  EXPECT_EQ(ReadAll(ServerFile("commands")).find("AUTH"), std::string::npos);
  EXPECT_NE(access(ServerFile("mail.1").c_str(), F_OK), 0);
}

TEST_F(MailTest, ClosedPortAndSilentServerFailInBoundedTimeThenTheMailIsSentLater) {
  // The same port is used twice: closed for the failing tries, then given to a real server further
  // down, so the pending mail succeeds without any change to its settings.
  const int closedPort = FreePort();
  {
    auto silent = StartServer({"--silent"});
    struct Case {
      int port;
      int32_t status;
    };
    // The closed port refuses the connection, which the mail program reports itself as 3. The
    // silent server accepts and says nothing, and the result is 7018, the same status a mail
    // program killed at its time bound gives.
    for (const Case& c : {Case{closedPort, 3}, Case{mPort, 7018}}) {
      SCOPED_TRACE(c.port);
      MailSettingsBlock block = MailBlock("localhost", static_cast<uint32_t>(c.port), "owner@example.org");
      DaemonNotifier notifier = MailNotifier();
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(notifier.SendNotificationMail("body", MailKind::kEmail, &block, nullptr), c.status);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }

  // A scheduled notification that could not go out is sent once the server is there.
  DaemonNotifier notifier = MailNotifier();
  notifier.settings.notifyByEmail = notifier.settings.haveEmailBlock = true;
  notifier.settings.email = MailBlock("localhost", static_cast<uint32_t>(closedPort), "owner@example.org");
  // The server started below gets neither a certificate nor a login, so the mail has to go without
  // TLS.
  notifier.settings.email.mUseSSL = 0;
  notifier.BeginRun(kNow);
  notifier.NotifyTestResult({"sdzz", "Model X", "SER1"}, 7054, 30, 10, 90);
  notifier.FinishRun();
  const double firstTry = notifier.NextRetryTime();
  ASSERT_GT(firstTry, kNow);
  // This try runs while the port is still closed. It must keep the mail and set a later time, with
  // a longer gap than the first.
  EXPECT_FALSE(notifier.RetryPending(firstTry));
  const double secondTry = notifier.NextRetryTime();
  EXPECT_GT(secondTry - firstTry, firstTry - kNow) << "the gaps grow";

  auto server = StartServer({"--port", std::to_string(closedPort)});
  EXPECT_FALSE(notifier.RetryPending(secondTry - 1)) << "not yet due";
  EXPECT_TRUE(notifier.RetryPending(secondTry));
  // The clock of this notifier stands at kNow, so the report time must come from the time handed
  // to RetryPending. A next retry time of 0 means that nothing is waiting.
  EXPECT_EQ(notifier.lastReportTime, secondTry);
  EXPECT_EQ(notifier.NextRetryTime(), 0);
  EXPECT_EQ(ReadMail(ServerFile("mail.1")).body.substr(0, 38), "Disk Model X (SER1) on none spare 10/9");
  EXPECT_NE(access(ServerFile("mail.2").c_str(), F_OK), 0);
}

TEST_F(MailTest, MailProgramGetsCredentialsOnItsInputAndItsResultIsRead) {
  // A stand-in for the mail program that records how it was started and answers as told.
  const std::string record = mDir / "record";
  mkdir(record.c_str(), 0700);
  // The script writes its arguments one per line, then reads its input to the end, which comes
  // only when the daemon closes its side. For descriptors 0 to 2 it keeps the link text before the
  // colon, so "pipe:[123]" becomes "pipe", and it adds the number of any open descriptor from 3 to
  // 9. It then finds the --data and --result paths, notes the mode of the data file's folder,
  // writes the prepared answer and leaves with the prepared exit status.
  const std::string program = WriteScript(
      mDir / "fake-mailer",
      "r='" + record + "'\n"
      "printf '%s\\n' \"$@\" > \"$r/args\"\n"
      "cat > \"$r/stdin\"\n"
      "o=''; for f in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$f ] && o=\"$o $f\"; done\n"
      "t0=$(readlink /proc/$$/fd/0); t1=$(readlink /proc/$$/fd/1); t2=$(readlink /proc/$$/fd/2)\n"
      "echo \"${t0%%:*} ${t1%%:*} ${t2%%:*}$o\" > \"$r/fds\"\n"
      "while [ $# -gt 0 ]; do case \"$1\" in --data) d=$2;; --result) o=$2;; esac; shift; done\n"
      "stat -c %a \"$(dirname \"$d\")\" > \"$r/mode\"\n"
      "printf '%s' \"$(cat \"$r/answer\")\" > \"$o\"\n"
      "exit $(cat \"$r/exit\")\n");
  struct Case {
    int exitStatus;
    std::string answer;
    int32_t status;
    std::string reply;
  };
  // Known exit statuses are passed on as they are, with the result text as the reply. Exit status
  // 1 with no text becomes 7018.
  const std::vector<Case> cases = {
      {0, "Mail sent.", 0, "Mail sent."},
      {5, "Login refused by the server.", 5, "Login refused by the server."},
      {3, "7018", 3, ""},  // a short text would read as a status word: none is passed on
      {1, "", 7018, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitStatus);
    WriteFileBytes(record + "/exit", std::to_string(c.exitStatus));
    WriteFileBytes(record + "/answer", c.answer);
    MailSettingsBlock block = MailBlock("localhost", 587, "owner@example.org");
    UseLogin(&block, kAccount, kPassword);
    DaemonNotifier notifier = MailNotifier();
    notifier.mailerPath = program;
    std::string reply;
    EXPECT_EQ(notifier.SendNotificationMail("body", MailKind::kEmail, &block, &reply), c.status);
    EXPECT_EQ(reply, c.reply);
    const std::string args = ReadAll(record + "/args");
    // Command lines can be read by other users through /proc on a usual system, so neither the
    // account nor the password may be there. The --auth option only says that a login follows on
    // the input.
    EXPECT_EQ(args.find(kPassword), std::string::npos) << args;
    EXPECT_EQ(args.find(kAccount), std::string::npos) << args;
    EXPECT_NE(args.find("--auth\n"), std::string::npos) << args;
    // A zero byte ends each of the two values, so they may contain spaces or line breaks. They are
    // added as single characters because a C string would stop at the zero.
    EXPECT_EQ(ReadAll(record + "/stdin"), std::string(kAccount) + '\0' + kPassword + '\0');
    // Input and output are pipes to the daemon; nothing else is open.
    EXPECT_EQ(ReadAll(record + "/fds"), "pipe pipe pipe\n");
    // The folder with the data file must be open to its owner only, since the file holds the
    // message and recipients.
    EXPECT_EQ(ReadAll(record + "/mode"), "700\n");
  }
}

// The script starts a second process and notes its number. Killing only the script would leave
// that sleep running for 300 seconds, so the child must be gone too.
TEST_F(MailTest, AMailProgramPastItsBoundIsKilledWithWhatItStarted) {
  const std::string program =
      WriteScript(mDir / "hanging-mailer", "sleep 300 &\necho $! > '" + (mDir / "child") + "'\nsleep 300\n");
  MailSettingsBlock block = MailBlock("localhost", 587, "owner@example.org");
  DaemonNotifier notifier = MailNotifier();
  notifier.mailerPath = program;
  notifier.mailTotalSeconds = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(notifier.SendNotificationMail("body", MailKind::kEmail, &block, nullptr), 7018);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  const pid_t child = std::atoi(ReadAll(mDir / "child").c_str());
  // atoi gives 0 when the script did not get as far as writing the number, and 0 names no single
  // process.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ProcessEnds(child)) << "the mail program's child still runs";
}

// The recipients are split at the comma and passed as separate arguments after "--", which ends
// the options. Lists with an option after a space, an address that starts with a dash, or a line
// break are refused with -50 before the command runs.
TEST_F(MailTest, MailCommandGetsRecipientsAfterTheOptionsEnd) {
  const std::string record = mDir / "record";
  const std::string program = WriteScript(
      mDir / "fake-mail", "printf '%s\\n' \"$@\" > '" + record + ".args'\ncat > '" + record + ".stdin'\n");
  struct Case {
    std::string recipients;
    int32_t status;
    std::string args;  // empty: the command must not run
  };
  const std::vector<Case> cases = {
      {"a@example.org, b@example.org", 0, "-s\nDisk report\n--\na@example.org\nb@example.org\n"},
      {"a@example.org -oQ/tmp@x", -50, ""},
      {"-t@example.org", -50, ""},
      {"a@example.org\nCc: c@example.org", -50, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipients);
    // The record of the case before would otherwise look like a run of the command in a case where
    // it must not start.
    unlink((record + ".args").c_str());
    MailSettingsBlock block = MailBlock("", 0, c.recipients);
    block.mMailMethod = kMailMethodMailCommand;
    DaemonNotifier notifier = MailNotifier();
    notifier.mailCommandPath = program;
    EXPECT_EQ(notifier.SendNotificationMail("line one\nline two", MailKind::kEmail, &block, nullptr), c.status);
    EXPECT_EQ(ReadAll(record + ".args"), c.args);
    if (!c.args.empty()) {
      EXPECT_EQ(ReadAll(record + ".stdin").substr(0, 18), "line one\nline two\n");
    }
  }
}

// ValidateMailSettings gives 0 for usable settings, or else the number of the first rule broken.
// Each case changes a fresh, complete block, so changes do not add up.
TEST(MailSettings, FirstBrokenRuleIsTheReason) {
  struct Case {
    const char* name;
    std::function<void(MailSettingsBlock*)> change;
    int reason;
  };
  // Recipients count as missing if either their length or their first character is 0. Method 0
  // skips the later rules, so its empty subject is no error, and the mail command (method 2)
  // passes without server, sender, login or port.
  const std::vector<Case> cases = {
      {"complete", [](MailSettingsBlock*) {}, 0},
      {"method 3", [](MailSettingsBlock* b) { b->mMailMethod = 3; }, 1},
      {"method 0 sends nothing", [](MailSettingsBlock* b) { b->mMailMethod = 0; b->mSubjectLength = 0; }, 0},
      {"authentication 2", [](MailSettingsBlock* b) { b->mUseAuthentication = 2; }, 2},
      {"no recipients", [](MailSettingsBlock* b) { b->mRecipientsLength = 0; }, 3},
      {"empty recipients", [](MailSettingsBlock* b) { b->mRecipients[0] = 0; }, 3},
      {"no subject", [](MailSettingsBlock* b) { b->mSubjectLength = 0; }, 4},
      {"no sender", [](MailSettingsBlock* b) { b->mSender[0] = 0; }, 5},
      {"no server", [](MailSettingsBlock* b) { b->mServer[0] = 0; }, 6},
      {"no account", [](MailSettingsBlock* b) { UseLogin(b, "", "pw"); }, 7},
      {"no password", [](MailSettingsBlock* b) { UseLogin(b, "me", ""); }, 8},
      {"port 0 with login", [](MailSettingsBlock* b) { UseLogin(b, "me", "pw"); b->mPort = 0; }, 9},
      {"mail command needs no server",
       [](MailSettingsBlock* b) { b->mMailMethod = 2; b->mServer[0] = 0; b->mSender[0] = 0; UseLogin(b, "", ""); b->mPort = 0; },
       0},
  };
  for (const auto& c : cases) {
    MailSettingsBlock block = MailBlock("smtp.example.org", 587, "owner@example.org");
    c.change(&block);
    EXPECT_EQ(ValidateMailSettings(block), c.reason) << c.name;
  }
}

TEST(MailSettings, DataFileCarriesTheMailWholeAndRefusesDamagedFiles) {
  MailerData data;
  data.useSSL = true;
  data.port = 465;
  data.server = "smtp.example.org";
  data.recipients = "a@example.org, b@example.org";
  data.sender = "me@example.org";
  // This character lies outside the basic plane and takes two UTF-16 units, so the round trip also
  // covers pairs.
  data.subject = "Subject \xF0\x9F\x92\xBE";
  data.message = "Line \xC3\xA9\nLine 2\n";
  const std::string bytes = EncodeMailerData(data);
  ASSERT_EQ(bytes.size(), kMailerDataHeadSize + 2 * 14);
  MailerData back;
  ASSERT_TRUE(DecodeMailerData(bytes, &back));
  EXPECT_EQ(back.useSSL, true);
  EXPECT_EQ(back.port, 465u);
  EXPECT_EQ(back.server, data.server);
  EXPECT_EQ(back.recipients, data.recipients);
  EXPECT_EQ(back.sender, data.sender);
  EXPECT_EQ(back.subject, data.subject);
  EXPECT_EQ(back.message, data.message);

  struct Damage {
    const char* name;
    std::function<void(std::string*)> apply;
  };
  // The offsets 3082 and 5134 are those of the subject and message lengths in the head, so a
  // change of the layout must be made here too. Raising a high byte makes a length far larger than
  // its field or the file. Cutting one byte leaves the message shorter than its stored length.
  const std::vector<Damage> damages = {
      {"short head", [](std::string* b) { b->resize(kMailerDataHeadSize - 1); }},
      {"wrong mark", [](std::string* b) { (*b)[0] = 7; }},
      {"text cut", [](std::string* b) { b->pop_back(); }},
      {"subject length past its field", [](std::string* b) { (*b)[3082 + 2] = 1; }},
      {"message length past the end", [](std::string* b) { (*b)[5134 + 3] = 0x7F; }},
  };
  for (const auto& d : damages) {
    std::string damaged = bytes;
    d.apply(&damaged);
    EXPECT_FALSE(DecodeMailerData(damaged, &back)) << d.name;
  }
}
