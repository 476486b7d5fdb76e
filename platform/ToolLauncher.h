// A root launcher that polkit runs for one program of a product: it starts only the program of
// the one name it admits, from the launcher's own folder, in place (so the caller keeps the
// program as its child and learns its exit status), with an empty environment, and only when
// every folder on the way and the program itself are root's and writable by no one else.
#pragma once
#include <string>
#include <vector>

// The launcher's whole work: arguments[1] must be admittedName; the program then replaces the
// process with arguments[2..] as its arguments (returns only on failure). label prefixes every
// refusal line on standard error. The exit statuses of a refusal are those of AuthLauncher.h.
int RunToolLauncher(const std::vector<std::string>& arguments, const char* admittedName, const char* label);
