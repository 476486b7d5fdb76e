// A private temporary folder for one test, removed with everything in it.
#pragma once
#include <string>

namespace bwtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return mPath; }
  // Path of an entry inside the folder.
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

// Whole-file helpers for test data.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
// Creates (or extends) a sparse file of the given size.
void CreateSparseFile(const std::string& path, unsigned long long size);

}  // namespace bwtest
