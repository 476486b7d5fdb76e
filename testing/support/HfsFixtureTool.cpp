// Running the test volume tool.
#include "HfsFixtureTool.h"

namespace bwtest {

std::string HfsFixtureTool() { return BW_HFSFIXTURE_TOOL; }

CommandResult RunHfsFixture(const std::vector<std::string>& args, int timeoutSeconds) {
  std::vector<std::string> argv = {HfsFixtureTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, {}, timeoutSeconds);
}

}  // namespace bwtest
