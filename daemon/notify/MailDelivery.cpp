// Mail file, mail program and mail command.
#include "MailDelivery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "MachineIdentity.h"
#include "MailText.h"
#include "NotifierFiles.h"
#include "ToolRunner.h"
#include "core/Log.h"

namespace {

// These values lie outside the mail program's exit statuses (0 to 8), so one returned number can
// carry either kind: SendWithMailer passes most exit statuses on unchanged and uses these for its
// own failures.
constexpr int32_t kCannotCreateFile = 7012;
constexpr int32_t kCannotWriteFile = 7013;
constexpr int32_t kMailerMissing = 7007;
constexpr int32_t kMailerFailed = 7018;
constexpr int32_t kParameterError = -50;
// The mail text is the message and a few lines; a larger file is not one the daemon made.
constexpr size_t kMaxMailFileBytes = 1 << 20;
// The mail program's result text as the daemon passes it on.
constexpr size_t kMinResultBytes = 5;
constexpr size_t kMaxResultBytes = 10239;

// An unset text source counts as a missing template. Calling an empty std::function would throw,
// so the test has to come before the call.
std::optional<std::string> Filled(const DaemonTextSource& texts, const char* key,
                                  const std::vector<std::string>& params = {}) {
  if (!texts) return std::nullopt;
  return texts(key, params);
}

// Copies the code units in the machine's own byte order and without a byte-order mark.
// ReadMailFile reads them back the same way on the same machine, so the order needs no marking.
std::string ToUTF16Bytes(const std::string& text) {
  const std::u16string units = UTF8ToUTF16(text);
  std::string bytes(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const uint16_t u = units[i];
    memcpy(bytes.data() + 2 * i, &u, 2);
  }
  return bytes;
}

// The mail file back as UTF-8 text.
int32_t ReadMailFile(const std::string& folder, std::string* text) {
  std::string bytes;
  const int error = ReadPrivateFile(folder + "/mail", kMaxMailFileBytes, &bytes);
  if (error != 0) {
    WriteLogMessage("Error. Couldn't read message for Mailer: %d\n", error);
    return error;
  }
  // The division drops an odd trailing byte, so only whole code units are copied. An empty file
  // skips the memcpy and gives an empty text.
  std::vector<uint16_t> units(bytes.size() / 2);
  if (!units.empty()) memcpy(units.data(), bytes.data(), units.size() * 2);
  *text = UTF16ToUTF8(units.data(), units.size());
  return 0;
}

}  // namespace

// Asks for each fact in turn and appends its filled template straight to the result, with no
// separator, so line ends have to come from the templates. A fact that cannot be found is left out
// silently, while a missing template is logged; neither stops the lines that follow.
std::string MachineIdentityText(const DaemonTextSource& texts) {
  std::string out;
  auto add = [&](const char* key, const std::vector<std::string>& params, const char* missing) {
    auto line = Filled(texts, key, params);
    if (!line) {
      WriteLogMessage("%s", missing);
      return;
    }
    out += *line;
  };
  add("MacInfo", {}, "ERROR. Could't get MacInfo for email temp file\n");
  std::string host;
  if (GetHostNameText(&host)) add("ComputerName", {host}, "ERROR. Could't get ComputerName for email temp file.\n");
  std::string user;
  if (GetIdentityUserName(&user)) add("UserName", {user}, "ERROR. Could't get UserName for email temp file.\n");
  std::string model, machineClass;
  if (GetMachineModel(&model, &machineClass))
    add("MacType", {model, machineClass}, "ERROR. Could't get MacType for email temp file\n");
  std::string mac, serial;
  // These two calls report success with 0, unlike the bool getters above. The lines are added only
  // when both calls succeed, and then each only if its value is not empty.
  if (GetDefaultRouteMAC(&mac) == 0 && GetFirmwareSerialNumber(&serial) == 0) {
    if (!mac.empty()) add("MacAddr", {mac}, "ERROR. Could't get MacAddr for email temp file.\n");
    if (!serial.empty()) add("SerialNumber", {serial}, "ERROR. Could't get IPAddr for email temp file.\n");
  }
  return out;
}

// Sets *text before writing, so the caller has the full text even when 7012 is returned. This must
// run before SendWithMailer or SendWithMailCommand, as both read folder/mail instead of taking the
// text as an argument.
int32_t BuildMailFile(const std::string& message, const DaemonTextSource& texts, const std::string& folder,
                      std::string* text) {
  *text = message + "\n" + MachineIdentityText(texts);
  const int error = WritePrivateFile(folder + "/mail", ToUTF16Bytes(*text));
  if (error != 0) {
    WriteLogMessage("Error. Unable to create and open email temp file, error: %ld\n", static_cast<long>(kCannotCreateFile));
    return kCannotCreateFile;
  }
  return 0;
}

// Reads the mail text back, packs it with the block's server, addresses and subject into
// folder/data, runs the program on that file and then collects folder/result. The program creates
// the result file only if none exists, so each mail needs a folder without an earlier result. An
// error from reading the mail file is returned as it is.
int32_t SendWithMailer(const std::string& folder, const MailSettingsBlock& block, const MailDeliveryOptions& options,
                       std::string* reply) {
  if (options.mailerPath.empty() || CheckUserScript(options.mailerPath) == ScriptRefusal::kMissing) {
    WriteLogMessage("Error locating Mailer.app (%ld)\n", static_cast<long>(kMailerMissing));
    return kMailerMissing;
  }
  std::string text;
  int32_t status = ReadMailFile(folder, &text);
  if (status != 0) return status;

  MailerData data;
  data.useSSL = block.mUseSSL != 0;
  data.port = block.mPort;
  data.server = FieldText(block.mServer, sizeof block.mServer);
  data.recipients = BlockRecipientsText(block);
  data.sender = FieldText(block.mSender, sizeof block.mSender);
  data.subject = BlockSubject(block);
  data.message = text;
  const std::string dataPath = folder + "/data";
  const std::string resultPath = folder + "/result";
  const int error = WritePrivateFile(dataPath, EncodeMailerData(data));
  if (error != 0) {
    WriteLogMessage("Error. Write failure in mailer temp file (2), error: %ld\n", static_cast<long>(kCannotWriteFile));
    return kCannotWriteFile;
  }

  // Whole seconds, cut downwards and never below 1: 30.9 gives "30" and 0.2 gives "1". The
  // program's ParseSeconds accepts 1 to 3600, so a larger bound makes it exit with
  // kMailerExitBadInput.
  const auto seconds = [](double s) { return std::to_string(static_cast<long>(s < 1 ? 1 : s)); };
  std::vector<std::string> arguments = {"--data", dataPath, "--result", resultPath,
                                        "--connect-timeout", seconds(options.connectSeconds),
                                        "--max-time", seconds(options.totalSeconds)};
  if (!options.authorityFile.empty()) {
    arguments.push_back("--ca-file");
    arguments.push_back(options.authorityFile);
  }
  ToolRunOptions run;
  run.environment = NotifierChildEnvironment();
  run.mergeStandardError = true;
  // The program's own bound plus a margin for its start and end; past it, it is killed.
  const double total = std::max(1.0, options.totalSeconds);
  // The margin is a quarter of the total, held between 1 and 5 seconds: 120 gives 125, 10 gives
  // 12.5 and 2 gives 3. The program's own limit thus comes first, which leaves it time to write
  // its result text.
  run.deadlineSeconds = total + std::min(5.0, std::max(1.0, total / 4));
  if (!options.waitMode.empty()) run.mode = options.waitMode.c_str();
  // The account, a NUL and the password go through standard input, because command-line arguments
  // can be seen in process listings. The program splits at the first NUL, so the order matters.
  if (block.mUseAuthentication) {
    arguments.push_back("--auth");
    run.feedStandardInput = true;
    run.standardInput = FieldText(block.mAccount, sizeof block.mAccount);
    run.standardInput.push_back('\0');
    std::string password = FieldText(block.mPassword, sizeof block.mPassword);
    run.standardInput += password;
    ClearSecretString(&password);
  }
  ToolRunResult result;
  RunToolProcess(options.mailerPath, arguments, std::move(run), &result);
  // The tests go from no start to timeout to abnormal end, since an exit status means something
  // only after a normal exit. Exit statuses 1 (not run) and 7 (timed out) are folded into 7018;
  // the others, such as 5 for a refused login, are returned unchanged.
  if (result.startError != 0) {
    WriteLogMessage("Error. Fork for email exec failed (-1), error %d\n", result.startError);
    status = kMailerFailed;
  } else if (result.timedOut) {
    WriteLogMessage("Error. Mailer did not finish in %ld s and was stopped.\n", static_cast<long>(run.deadlineSeconds));
    status = kMailerFailed;
  } else if (!result.exitedNormally || result.status == kMailerExitNotRun || result.status == kMailerExitTimedOut) {
    status = kMailerFailed;
  } else {
    status = result.status;
  }
  if (status != 0) WriteLogMessage("Error. Mailer reported error: %d\n", status);

  // Read after failures too, because the text then says why the mail was not sent. It is escaped
  // for the log but handed to reply as it is; reply stays untouched when the file is unreadable or
  // too short.
  std::string resultText;
  if (ReadPrivateFile(resultPath, kMaxResultBytes, &resultText) == 0 && resultText.size() >= kMinResultBytes) {
    WriteLogMessage("%s\n", EscapeLogText(resultText.c_str()).c_str());
    if (reply) *reply = resultText;
  }
  return status;
}

// The recipients are checked before anything is read or started, so a single unfit address stops
// the whole mail. The server, sender and login of the block are not used here.
int32_t SendWithMailCommand(const std::string& folder, const MailSettingsBlock& block,
                            const MailDeliveryOptions& options) {
  std::vector<std::string> recipients;
  if (!SplitRecipients(BlockRecipientsText(block), &recipients)) {
    WriteLogMessage("Error. The mail recipients cannot be given to the mail command.\n");
    return kParameterError;
  }
  std::string text;
  int32_t status = ReadMailFile(folder, &text);
  if (status != 0) return status;
  // The subject becomes one line first and is then cut to at most 255 bytes at a character
  // boundary. The "--" ends the options, so what follows is taken as recipients.
  std::vector<std::string> arguments = {"-s", CutTextAtCharacter(OneLineHeaderText(BlockSubject(block)), 255), "--"};
  arguments.insert(arguments.end(), recipients.begin(), recipients.end());
  ToolRunOptions run;
  run.environment = NotifierChildEnvironment();
  run.mergeStandardError = true;
  run.deadlineSeconds = std::max(1.0, options.totalSeconds);
  if (!options.waitMode.empty()) run.mode = options.waitMode.c_str();
  run.feedStandardInput = true;
  run.standardInput = text;
  // The input is the mail body itself, so no NUL may follow it.
  run.endInputWithNul = false;
  ToolRunResult result;
  RunToolProcess(options.mailCommandPath, arguments, std::move(run), &result);
  // An exit status exists only after a normal exit; the other endings become 7018.
  if (result.startError != 0 || result.timedOut || !result.exitedNormally) {
    status = kMailerFailed;
  } else {
    status = result.status;
  }
  if (status != 0) WriteLogMessage("Error. sendmail reported error: %ld\n", static_cast<long>(status));
  return status;
}
