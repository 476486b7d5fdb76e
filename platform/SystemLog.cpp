// The system log through syslog.
#include "SystemLog.h"

#include <syslog.h>

void OpenSystemLog(const char* tag) { openlog(tag, LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER); }

void WriteSystemLogV(const char* format, va_list args) { vsyslog(LOG_NOTICE, format, args); }
