// Runs hfsfixture, the project's test volume tool, as a child process.
#pragma once
#include <string>
#include <vector>

#include "Subprocess.h"

namespace bwtest {

// Path of the hfsfixture program of this build.
std::string HfsFixtureTool();
// hfsfixture with the given arguments (the command first: "list", IMAGE).
CommandResult RunHfsFixture(const std::vector<std::string>& args, int timeoutSeconds = 300);

}  // namespace bwtest
