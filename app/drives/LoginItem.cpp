// XDG autostart entries of the hardware-monitoring daemon.
#include "LoginItem.h"

#include <QByteArray>
#include <QSaveFile>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/core/AppException.h"
#include "common/MainBundle.h"
#include "PreferenceDomain.h"
#include "UserFolders.h"
#include "host/PreferenceKeys.h"

namespace {

namespace fs = std::filesystem;

// Longest entry file read; a longer one is no entry of ours or another copy's.
constexpr std::uintmax_t kEntryMaxBytes = 64 * 1024;
// Most entries looked at in one folder.
constexpr size_t kMaxEntries = 4096;

// A default entry, with read still false, is what ReadEntry returns for a file it cannot use, so
// callers test read before they trust an empty program or hidden == false.
struct AutostartEntry {
  std::string program;  // the Exec line's first word, unquoted
  bool hidden = false;
  bool read = false;
};

// "\r" is stripped along with blanks, so a file with CRLF line ends parses like one with plain
// newlines. Text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::string ExecWord(const std::string& exec);

// "%%" is a literal "%" in an Exec value.
std::string UndoPercent(const std::string& text) {
  std::string out;
  // A pair is consumed as one character, so "a%%b" gives "a%b", while a lone "%" as in "%U" is
  // kept as it stands.
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The program of an Exec value: its first word, a quoted one with its escapes undone.
std::string ExecProgram(const std::string& exec) {
  return UndoPercent(ExecWord(exec));
}

// Parses `"/opt/a b/d" --x` to `/opt/a b/d`, and an unquoted value up to its first blank. A quoted
// word without its closing quote gives an empty string, which counts as no program. Percent signs
// are left for ExecProgram to undo after the backslashes, since QuoteExec wrote both.
std::string ExecWord(const std::string& exec) {
  std::string value = Trim(exec);
  std::string program;
  if (!value.empty() && value[0] == '"') {
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        program.push_back(value[++i]);
      } else if (value[i] == '"') {
        return program;
      } else {
        program.push_back(value[i]);
      }
    }
    return std::string();  // no closing quote
  }
  program = value.substr(0, value.find_first_of(" \t"));
  return program;
}

AutostartEntry ReadEntry(const fs::path& file) {
  AutostartEntry entry;
  std::error_code error;
  // On failure file_size returns the largest value of its type, so the size comparison refuses the
  // file as well as the check of error does.
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kEntryMaxBytes || error) return entry;
  std::ifstream in(file, std::ios::binary);
  if (!in) return entry;
  entry.read = true;
  std::string line;
  bool inMainGroup = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Other groups may hold an Exec key of their own; keys count only while the last group
      // header read was the main one.
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    // A key that appears twice takes its last value. Hidden is compared exactly, so "True" does
    // not hide the entry.
    if (key == "Exec") entry.program = ExecProgram(value);
    if (key == "Hidden") entry.hidden = value == "true";
  }
  return entry;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

bool NamesADaemonStarter(const std::string& program) {
  // Only the file name is searched, in lower case and for a part of it:
  // "/opt/x/BrindlewickDaemon-2" matches, a folder of that name does not.
  const std::string name = Lower(fs::path(program).filename().string());
  return name.find("brindlewickstarter") != std::string::npos || name.find("brindlewickdaemon") != std::string::npos;
}

// A path quoted for an Exec line: in double quotes with ", `, $ and \ escaped, and % doubled.
std::string QuoteExec(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

bool WriteEntry(const fs::path& file, const std::string& text) {
  std::error_code error;
  // The error is not looked at here: without the folder, opening the file below fails and reports
  // it.
  fs::create_directories(file.parent_path(), error);
  // QSaveFile writes to a temporary file and puts it in place on commit, so a failed write leaves
  // an earlier entry as it was.
  QSaveFile out(QString::fromStdString(file.string()));
  if (!out.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = QByteArray::fromStdString(text);
  if (out.write(bytes) != bytes.size()) {
    out.cancelWriting();
    return false;
  }
  return out.commit();
}

// exec goes into the line unchanged, so the caller must have quoted it already.
std::string EntryText(const std::string& exec, bool hidden) {
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Brindlewick hardware monitor\n"
      "Comment=Checks the health of the disks on the schedule chosen in Brindlewick\n";
  text += "Exec=" + exec + "\nNoDisplay=true\nTerminal=false\n";
  if (hidden) text += "Hidden=true\n";
  return text;
}

}  // namespace

DaemonStarterApp::DaemonStarterApp(LoginItemPlaces places) : mPlaces(std::move(places)) {
  // Empty places get their defaults here once. The daemon's path can still be empty afterwards,
  // when no bundle is found; the methods that need it check for that.
  if (mPlaces.userFolder.empty()) mPlaces.userFolder = UserConfigFolder() + "/autostart";
  if (mPlaces.daemon.empty()) {
    const std::string bundle = MainBundlePath();
    if (!bundle.empty()) mPlaces.daemon = bundle + "/Contents/Helpers/BrindlewickDaemon";
  }
}

std::string DaemonStarterApp::path() const { return mPlaces.daemon; }

bool DaemonStarterApp::exists() const {
  std::error_code error;
  return !mPlaces.daemon.empty() && fs::is_regular_file(mPlaces.daemon, error);
}

bool DaemonStarterApp::isInUserLoginItems() const {
  if (mPlaces.daemon.empty()) return false;
  AutostartEntry entry = ReadEntry(fs::path(mPlaces.userFolder) / kLoginItemFileName);
  // The user's file shadows the system-wide one as a whole, even when it is hidden; the
  // system-wide file is read only if the user's could not be.
  if (!entry.read) entry = ReadEntry(fs::path(mPlaces.systemFolder) / kLoginItemFileName);
  return entry.read && !entry.hidden && entry.program == mPlaces.daemon;
}

std::string DaemonStarterApp::differentDaemonStarterInLoginItems() const {
  // The entries in effect: the user's, then the system-wide ones the user's do not override.
  for (const std::string& folder : {mPlaces.userFolder, mPlaces.systemFolder}) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    std::vector<fs::path> files;
    // The error_code forms do not throw: a missing folder sets error and the loop is skipped,
    // leaving no files for that folder.
    for (size_t seen = 0; !error && it != fs::directory_iterator() && seen < kMaxEntries; it.increment(error), ++seen)
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    // Directory order is unspecified; sorting makes the same entry come first on each call.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      // A user file of the same name overrides the system-wide one whatever it contains, so mere
      // existence is enough to skip it.
      if (folder == mPlaces.systemFolder && fs::exists(fs::path(mPlaces.userFolder) / file.filename(), error)) continue;
      AutostartEntry entry = ReadEntry(file);
      if (!entry.read || entry.hidden || entry.program.empty()) continue;
      if (entry.program != mPlaces.daemon && NamesADaemonStarter(entry.program)) return file.string();
    }
  }
  return std::string();
}

bool DaemonStarterApp::removeFromUserLoginItems(const std::string& entryFile) const {
  if (entryFile.empty()) return false;
  // Only the file name is kept, so a system-wide path passed in still leads to a change in the
  // user's folder alone.
  const fs::path name = fs::path(entryFile).filename();
  const fs::path user = fs::path(mPlaces.userFolder) / name;
  std::error_code error;
  // Deleting the user's file here would bring the system-wide entry back into effect, so a hidden
  // entry is written over it instead. When the system entry names no program, the word "true"
  // fills its Exec line.
  if (fs::exists(fs::path(mPlaces.systemFolder) / name, error)) {
    AutostartEntry system = ReadEntry(fs::path(mPlaces.systemFolder) / name);
    return WriteEntry(user, EntryText(system.program.empty() ? "true" : QuoteExec(system.program), true));
  }
  if (!fs::exists(user, error)) return false;
  return fs::remove(user, error) && !error;
}

bool DaemonStarterApp::addToUserLoginItems() const {
  if (mPlaces.daemon.empty()) return false;
  return WriteEntry(fs::path(mPlaces.userFolder) / kLoginItemFileName, EntryText(QuoteExec(mPlaces.daemon), false));
}

StatusCode DaemonStarterApp::setEnabled(bool enable) const {
  if (mPlaces.daemon.empty()) return kLoginItemNoStarter;
  const bool ours = isInUserLoginItems();
  // Another copy's entry is looked for only when ours is not in effect, and only the first one
  // found is dealt with.
  const std::string other = ours ? std::string() : differentDaemonStarterInLoginItems();
  const std::string ourFile = (fs::path(mPlaces.userFolder) / kLoginItemFileName).string();
  if (enable) {
    // The other entry is taken out before ours is written, so a failed removal returns without
    // adding a second daemon to the login. When ours is already in effect nothing is written.
    if (!other.empty() && !removeFromUserLoginItems(other)) return kLoginItemRemoveFailed;
    if (!ours && !addToUserLoginItems()) return kLoginItemAddFailed;
    return 0;
  }
  if (ours) return removeFromUserLoginItems(ourFile) ? 0 : kLoginItemRemoveFailed;
  if (!other.empty() && !removeFromUserLoginItems(other)) return kLoginItemRemoveFailed;
  return 0;
}

void LoginItemSetEnabled(bool enable) {
  const StatusCode status = DaemonStarterApp().setEnabled(enable);
  // This failure alone is raised with a different OS code; the others below pass their own number
  // twice.
  if (status == kLoginItemNoStarter) RAISE_APP_ERROR(kLoginItemNoStarter, -43);
  if (status != 0) RAISE_APP_ERROR(status, status);
}

void UpdateLoginItemState() {
  PreferenceDomain domain("com.zarvex.Brindlewick");
  domain.Load();
  bool on = false;
  // The call must succeed and the value it fills must be true; && makes the call run before on is
  // read.
  LoginItemSetEnabled(domain.GetBoolean(prefkeys::kHWCheckAutomatically, &on) && on);
}
