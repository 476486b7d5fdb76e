// Administrator rights through polkit: pkexec runs the product's root launcher, which starts
// the privileged servers. One polkit action (com.zarvex.brindlewick.helpers, auth_admin_keep)
// names the launcher as its program. As root nothing is asked.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Statuses of a rights request.
inline constexpr int32_t kAuthorizationDenied = -60005;
inline constexpr int32_t kAuthorizationCanceled = -60006;
inline constexpr int32_t kAuthorizationInternal = -60008;

// The program that asks polkit (a fixed path: never looked up in PATH).
inline constexpr const char kPkexecPath[] = "/usr/bin/pkexec";

struct AuthorizationData {
  std::string launcherPath;
  std::string pkexecPath;
  bool granted = false;
};
using AuthorizationRef = std::unique_ptr<AuthorizationData>;

// A reference for the launcher at launcherPath: 0; -1 when pkexec or the launcher is missing
// (the caller answers with its own code). pkexecPath is for tests.
int32_t AuthorizationCreate(const std::string& launcherPath, AuthorizationRef* authorization,
                            const char* pkexecPath = kPkexecPath);
// Asks polkit (pkexec LAUNCHER --check): 0 granted; kAuthorizationCanceled when the user
// dismissed the dialog; kAuthorizationDenied otherwise (pkexec's message goes to message). As
// root: 0 at once, nothing run.
int32_t AuthorizationCopyRights(AuthorizationData* authorization, std::string* message);
// Starts the server `name` with its arguments through pkexec and the launcher, as a child of
// this process (the launcher execs in place). 0 with its process ID; the errno value of the
// fork otherwise. As root the launcher is run without pkexec.
int32_t AuthorizationExecuteWithPrivileges(AuthorizationData* authorization, const std::string& name,
                                           const std::vector<std::string>& arguments, int32_t* pid);
