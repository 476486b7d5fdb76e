// The browser's string table: every text an alert of the browser shows has a value in the
// table its bundle carries (the alert call sites are found in the browser's sources, the texts
// they pass resolved from the text constants), and the program shows the table's values, the
// English wording where the table has none.
#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "BundleStringTable.h"
#include "GuiTestSupport.h"
#include "StringsFile.h"
#include "TempDir.h"
#include "common/MainBundle.h"

namespace {

namespace fs = std::filesystem;

void AppendUtf8(std::string* out, unsigned code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text of a string literal's body, its escapes undone.
std::string Unescape(std::string_view body) {
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      text += body[i];
      continue;
    }
    const char escaped = body[++i];
    if (escaped == 'n') {
      text += '\n';
    } else if (escaped == 't') {
      text += '\t';
    } else if (escaped == 'u' && i + 4 < body.size()) {
      AppendUtf8(&text, static_cast<unsigned>(std::stoul(std::string(body.substr(i + 1, 4)), nullptr, 16)));
      i += 4;
    } else {
      text += escaped;
    }
  }
  return text;
}

// A source file as code: comments and the bodies of string literals blanked (so that brackets
// and names are found only in code), with each literal's text kept by the position of its
// opening quote.
struct SourceCode {
  std::string path;
  std::string code;
  std::map<size_t, std::string> literals;
};

SourceCode ReadSource(const std::string& path) {
  SourceCode source{path, bwtest::ReadFileBytes(path), {}};
  std::string& code = source.code;
  for (size_t i = 0; i < code.size();) {
    if (code.compare(i, 2, "//") == 0) {
      while (i < code.size() && code[i] != '\n') code[i++] = ' ';
    } else if (code.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(code.find("*/", i + 2), code.size() - 2) + 2;
      for (; i < end; ++i)
        if (code[i] != '\n') code[i] = ' ';
    } else if (code[i] == '"') {
      size_t end = i + 1;
      while (end < code.size() && code[end] != '"') end += code[end] == '\\' ? 2 : 1;
      source.literals[i] = Unescape(std::string_view(code).substr(i + 1, end - i - 1));
      for (size_t j = i + 1; j < end && j < code.size(); ++j) code[j] = ' ';
      i = end + 1;
    } else if (code[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(code[i - 1])))) {
      size_t end = i + 1;  // a character literal; a quote after a digit separates digits
      while (end < code.size() && code[end] != '\'') end += code[end] == '\\' ? 2 : 1;
      for (size_t j = i + 1; j < end && j < code.size(); ++j) code[j] = ' ';
      i = end + 1;
    } else {
      ++i;
    }
  }
  return source;
}

// The position just after the bracket that closes the one at open.
size_t AfterClosing(const std::string& code, size_t open) {
  const char opening = code[open];
  const char closing = opening == '(' ? ')' : '}';
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    if (code[i] == opening) ++depth;
    if (code[i] == closing && --depth == 0) return i + 1;
  }
  return code.size();
}

// The texts of the text constants: "<Namespace>::<name>" of every `inline constexpr char` in a
// namespace whose name ends in "Texts", its adjacent literals joined.
std::map<std::string, std::string> TextConstants(const std::vector<SourceCode>& sources) {
  std::map<std::string, std::string> constants;
  const std::regex space(R"(namespace (\w+Texts) \{)");
  const std::regex constant(R"(inline constexpr char (k\w+)\[\] =)");
  for (const SourceCode& source : sources) {
    for (auto it = std::sregex_iterator(source.code.begin(), source.code.end(), space); it != std::sregex_iterator();
         ++it) {
      const size_t open = static_cast<size_t>(it->position(0) + it->length(0)) - 1;
      const std::string body = source.code.substr(0, AfterClosing(source.code, open));
      for (auto c = std::sregex_iterator(body.begin() + static_cast<std::ptrdiff_t>(open), body.end(), constant);
           c != std::sregex_iterator(); ++c) {
        const size_t from = static_cast<size_t>(c->position(0)) + open;
        const size_t end = body.find(';', from);
        std::string text;
        for (auto l = source.literals.lower_bound(from); l != source.literals.end() && l->first < end; ++l)
          text += l->second;
        constants[(*it)[1].str() + "::" + (*c)[1].str()] = text;
      }
    }
  }
  return constants;
}

// Where a text shown in an alert was found.
using AlertTexts = std::map<std::string, std::string>;  // text → "file: what"

// The texts passed at the alert call sites of the sources: the arguments of every call of the
// alert panel, of the panes' and copy's alert and question callbacks, and the bodies of the
// functions of those names (which build the information texts). Text constants are resolved;
// literals count unless they are a translation's context. Names of text constants that do not
// resolve are returned in unresolved.
void CollectAlertTexts(const std::vector<SourceCode>& sources, const std::map<std::string, std::string>& constants,
                       AlertTexts* texts, std::set<std::string>* unresolved) {
  const std::regex call(R"((DisplayQFAlertMessage|\balert|\baskYesNo|\berrorAlert|\bdisplayAlert|\bask)\s*\()");
  const std::regex constantUse(R"((\w+Texts)::(k\w+))");
  const std::regex context(R"(translate\s*\(\s*$)");
  for (const SourceCode& source : sources) {
    const std::string& code = source.code;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
      const size_t open = static_cast<size_t>(it->position(0) + it->length(0)) - 1;
      size_t end = AfterClosing(code, open);
      size_t next = code.find_first_not_of(" \n\t", end);
      if (next != std::string::npos && code.compare(next, 5, "const") == 0)
        next = code.find_first_not_of(" \n\t", next + 5);
      if (next != std::string::npos && code[next] == '{') end = AfterClosing(code, next);  // a definition: its body too
      const std::string span = code.substr(open, end - open);
      const std::string where = fs::path(source.path).filename().string() + ": " + (*it)[1].str();
      for (auto use = std::sregex_iterator(span.begin(), span.end(), constantUse); use != std::sregex_iterator();
           ++use) {
        const std::string name = (*use)[0].str();
        if ((*use)[2].str() == "kContext") continue;
        const auto found = constants.find(name);
        if (found == constants.end())
          unresolved->insert(name);
        else
          texts->emplace(found->second, where);
      }
      for (auto l = source.literals.lower_bound(open); l != source.literals.end() && l->first < end; ++l) {
        if (l->second.empty() || std::regex_search(code.substr(open, l->first - open), context)) continue;
        texts->emplace(l->second, where);
      }
    }
  }
}

std::vector<SourceCode> BrowserSources() {
  std::vector<SourceCode> sources;
  for (const char* folder : {"app", "ui", "core"}) {
    for (const auto& entry : fs::directory_iterator(fs::path(BW_PREVIEWBROWSER_SOURCE_DIR) / folder)) {
      const std::string extension = entry.path().extension().string();
      if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
        sources.push_back(ReadSource(entry.path().string()));
    }
  }
  return sources;
}

TEST(BrowserStringTable, EveryAlertTextHasAValueInTheBundlesTable) {
  const std::vector<SourceCode> sources = BrowserSources();
  const std::map<std::string, std::string> constants = TextConstants(sources);
  AlertTexts texts;
  std::set<std::string> unresolved;
  CollectAlertTexts(sources, constants, &texts, &unresolved);
  EXPECT_TRUE(unresolved.empty()) << "a text constant at an alert is not found: " << *unresolved.begin();
  // The alert panel's own title and button.
  const SourceCode panel = ReadSource(BW_ALERT_PANEL_SOURCE);
  const std::regex tr(R"(\btr\s*\(\s*$)");
  for (const auto& [position, literal] : panel.literals)
    if (std::regex_search(panel.code.substr(0, position), tr)) texts.emplace(literal, "QFAlert.cpp: tr");
  // A text formatted before it reaches the alert, so that no constant is named at the call.
  const auto formatted = constants.find("CopyTexts::kNotEnoughSpace");
  ASSERT_NE(formatted, constants.end());
  texts.emplace(formatted->second, "FileCopyTask.cpp: displayAlert");

  // The scan finds the kinds of site there are: a constant at a call, a literal in a
  // function's body, a literal at a call, the panel's own.
  for (const char* known : {"There are one or more items you cannot copy because you do not have sufficient "
                            "privileges. Do you want to copy the remaining items?",
                            "The system reported error %1.", "The copy could not be started.", "OK",
                            "A folder name cannot contain \"/\" or be \"..\". Choose another name."})
    EXPECT_EQ(texts.count(known), 1u) << "the scan missed: " << known;

  std::map<std::string, std::string> table;
  ASSERT_TRUE(ParseStringsFile(bwtest::ReadFileBytes(BW_PREVIEW_STRING_TABLE), &table)) << BW_PREVIEW_STRING_TABLE;
  for (const auto& [text, where] : texts) {
    const auto found = table.find(text);
    EXPECT_TRUE(found != table.end() && !found->second.empty())
        << "no value in the string table for \"" << text << "\" (" << where << ")";
  }
}

// What the program shows for a key, through the table installed as its translator.
TEST(BrowserStringTable, TheProgramShowsTheTablesValues) {
  guitest::EnsureApplication();
  bwtest::TempDir dir;
  struct Case {
    const char* what;
    const char* file;  // the table's contents; null: no file
    const char* context;
    const char* key;
    const char* shown;
  };
  const Case cases[] = {
      {"a value", "\"Yes\" = \"Ja\";\n", "BrowserView", "Yes", "Ja"},
      {"whatever the context", "\"Yes\" = \"Ja\";\n", "FileCopyTask", "Yes", "Ja"},
      {"a key the table lacks", "\"Yes\" = \"Ja\";\n", "BrowserView", "No", "No"},
      {"an empty value", "\"Stop\" = \"\";\n", "BrowserView", "Stop", "Stop"},
      {"a value before the damage", "\"Yes\" = \"Ja\";\n\"No\" = ", "BrowserView", "Yes", "Ja"},
      {"a table of another form", "not a table", "BrowserView", "Yes", "Yes"},
      {"no table", nullptr, "BrowserView", "Yes", "Yes"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "Localizable.strings";
    fs::remove(path);
    if (c.file) bwtest::WriteFileBytes(path, c.file);
    BundleStringTable strings(path);
    QCoreApplication::installTranslator(&strings);  // false for a table without entries, yet installed
    EXPECT_EQ(QCoreApplication::translate(c.context, c.key).toStdString(), c.shown) << c.what;
    QCoreApplication::removeTranslator(&strings);
  }

  // The program's bundle carries the table where the program looks for it.
  const std::string previous = MainBundlePath();
  SetMainBundlePath(BW_PREVIEW_BUNDLE);
  const std::string found = BundleStringTable::MainBundleTablePath();
  SetMainBundlePath(previous);
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(fs::equivalent(found, BW_PREVIEW_STRING_TABLE)) << found;
}

}  // namespace
