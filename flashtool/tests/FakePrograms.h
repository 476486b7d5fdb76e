// A folder of scripted stand-ins (testing/'s bwfakeflashprogram) named as the programs they
// replace, and the program table that points the tool at them.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "FlashToolPrograms.h"
#include "TempDir.h"

namespace bwtest {

class FakePrograms {
 public:
  ~FakePrograms() { ResetFlashToolPrograms(); }

  // The stand-in for name, following the script's lines; returns its path.
  std::string Fake(const std::string& name, const std::vector<std::string>& script) {
    const std::string path = mDir / name;
    if (!std::filesystem::exists(path)) std::filesystem::create_symlink(BW_FAKE_FLASH_PROGRAM, path);
    std::string text;
    for (const std::string& line : script) text += line + "\n";
    WriteFileBytes(path + ".script", text);
    return path;
  }
  // The lines of arguments the stand-in logged, one per run.
  std::vector<std::string> Runs(const std::string& name) const {
    std::vector<std::string> runs;
    std::ifstream log(mDir / (name + ".log"));
    for (std::string line; std::getline(log, line);) runs.push_back(line);
    return runs;
  }
  // Makes the tool's program table hold exactly these entries.
  void UseTable(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    for (const auto& [name, path] : entries) text += name + " " + path + "\n";
    WriteFileBytes(mDir / "programs.table", text);
    ASSERT_EQ(LoadFlashToolProgramTable((mDir / "programs.table").c_str()), 0);
  }
  const TempDir& Dir() const { return mDir; }

 private:
  TempDir mDir;
};

}  // namespace bwtest
