// What the tests of hfsfixture list and cat share: list's lines parsed, its escapes undone, and
// its view compared with The Sleuth Kit's (fls -r -p -l, icat).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bwtest {

// One line of hfsfixture list.
struct Listed {
  std::string kind;     // dir, file, symlink, hardlink, dirlink
  uint64_t target = 0;  // a link's target
  uint64_t cnid = 0;
  uint64_t data = 0, rsrc = 0;
  std::string path;     // as printed (escaped)
};

// hfsfixture list of the image, parsed (each line checked for its five fields and the order).
std::vector<Listed> List(const std::string& image);
// The escapes of list undone.
std::string Unescaped(const std::string& text);
// Expects list to show every item fls -r -p -l shows, with the same type, number and size.
void ExpectListAgreesWithFls(const std::string& image);
// Expects cat to read every fork that holds bytes, and every emptySample-th empty one, as icat.
void ExpectCatAgreesWithIcat(const std::string& image, size_t emptySample);

}  // namespace bwtest
