// The commands of hfsfixture, the test volume tool. Each takes the arguments after its name
// and returns the process exit status (0 success, 1 failure, 2 bad usage).
#pragma once

int PopulateCommand(int argc, char** argv);  // populate IMAGE DIR [--fragment N]
int ListCommand(int argc, char** argv);      // list IMAGE
int CatCommand(int argc, char** argv);       // cat IMAGE PATH [--rsrc]
int JournalCommand(int argc, char** argv);   // journal IMAGE ...
int DamageCommand(int argc, char** argv);    // damage IMAGE KIND [--node N] [--seed S] [--tree FILE]
