// Finding a running process by its name.
#pragma once
#include <cstdint>

// True when a process's command name equals name (cut to the length the kernel keeps, 15
// characters) without regard to case; its ID, state and flags go to the outputs (each
// optional). False also when the process table cannot be read.
bool FindProcessByName(const char* name, int32_t* pid, char* state, uint32_t* flags);
