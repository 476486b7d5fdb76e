// An environment variable set or removed for the life of the object, then put back as it was.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

namespace bwtest {

class ScopedVariable {
 public:
  // value null: the variable is removed.
  ScopedVariable(const char* name, const char* value) : mName(name) {
    if (const char* old = getenv(name)) mOld = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (mOld) {
      setenv(mName, mOld->c_str(), 1);
    } else {
      unsetenv(mName);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* mName;
  std::optional<std::string> mOld;
};

}  // namespace bwtest
