// Signal numbers by name, the signalfd run-loop source and the fault handler.
#include "SignalEvents.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define BW_UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BW_UNDER_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

struct SignalName {
  const char* name;
  int number;
};

const SignalName kSignalNames[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGILL", SIGILL},
    {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},
    {"SIGKILL", SIGKILL}, {"SIGUSR1", SIGUSR1}, {"SIGSEGV", SIGSEGV}, {"SIGUSR2", SIGUSR2},
    {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM}, {"SIGCHLD", SIGCHLD},
    {"SIGCONT", SIGCONT}, {"SIGSTOP", SIGSTOP}, {"SIGTSTP", SIGTSTP}, {"SIGTTIN", SIGTTIN},
    {"SIGTTOU", SIGTTOU}, {"SIGURG", SIGURG},   {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ},
    {"SIGSYS", SIGSYS},
};

struct sigaction gPreviousFaultActions[65];
bool gFaultInstalled[65];

#ifndef BW_UNDER_ADDRESS_SANITIZER
// The fault message, split around its "%d" when installed, so the handler only copies.
char gFaultPrefix[256];
char gFaultSuffix[256];
// The stack the fault handler runs on: a fault that is a stack overflow leaves no room on
// the thread's own stack.
alignas(16) char gFaultStack[64 * 1024];

void WriteRaw(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDERR_FILENO, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void FaultHandler(int signalNumber) {
  char digits[16];
  int n = 0;
  unsigned value = static_cast<unsigned>(signalNumber);
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 15);
  WriteRaw(gFaultPrefix, strlen(gFaultPrefix));
  WriteRaw(digits + sizeof digits - n, static_cast<size_t>(n));
  WriteRaw(gFaultSuffix, strlen(gFaultSuffix));
  _exit(signalNumber);
}
#endif

}  // namespace

int SignalNumberForName(const char* name) {
  if (!name) return 0;
  for (const auto& s : kSignalNames)
    if (strcmp(s.name, name) == 0) return s.number;
  return 0;
}

SignalSource::SignalSource(int fd, const void* previousMask, Handler handler) : mFd(fd), mHandler(std::move(handler)) {
  static_assert(sizeof(sigset_t) <= sizeof mPreviousMask, "signal mask buffer too small");
  memcpy(mPreviousMask, previousMask, sizeof(sigset_t));
}

std::shared_ptr<SignalSource> SignalSource::Create(const std::vector<int>& signals, Handler handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals)
    if (s > 0) sigaddset(&set, s);
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return nullptr;
  int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return nullptr;
  }
  return std::make_shared<SignalSource>(fd, &previous, std::move(handler));
}

SignalSource::~SignalSource() {
  if (mFd >= 0) close(mFd);
  sigset_t previous;
  memcpy(&previous, mPreviousMask, sizeof previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void SignalSource::Perform(short) {
  for (;;) {
    signalfd_siginfo info;
    ssize_t n = read(mFd, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    if (mHandler) mHandler(static_cast<int>(info.ssi_signo));
  }
}

namespace {

volatile std::sig_atomic_t* gTerminationFlag = nullptr;

void SetTerminationFlag(int) {
  if (gTerminationFlag) *gTerminationFlag = 1;
}

}  // namespace

bool SetFlagOnTerminationSignals(volatile std::sig_atomic_t* flag) {
  gTerminationFlag = flag;
  struct sigaction action {};
  action.sa_handler = SetTerminationFlag;
  sigemptyset(&action.sa_mask);
  bool installed = true;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) installed = sigaction(signal, &action, nullptr) == 0 && installed;
  return installed;
}

bool InstallFaultExitHandler(const std::vector<int>& signals, const char* messageFormat) {
#ifdef BW_UNDER_ADDRESS_SANITIZER
  (void)signals;
  (void)messageFormat;
  return true;
#else
  const char* format = messageFormat ? messageFormat : "";
  const char* mark = strstr(format, "%d");
  size_t prefixLength = mark ? static_cast<size_t>(mark - format) : strlen(format);
  if (prefixLength >= sizeof gFaultPrefix) prefixLength = sizeof gFaultPrefix - 1;
  memcpy(gFaultPrefix, format, prefixLength);
  gFaultPrefix[prefixLength] = '\0';
  snprintf(gFaultSuffix, sizeof gFaultSuffix, "%s", mark ? mark + 2 : "");
  stack_t stack{};
  stack.ss_sp = gFaultStack;
  stack.ss_size = sizeof gFaultStack;
  if (sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action {};
  action.sa_handler = FaultHandler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : signals) {
    if (s <= 0 || s >= 65) continue;
    if (sigaction(s, &action, &gPreviousFaultActions[s]) != 0) return false;
    gFaultInstalled[s] = true;
  }
  return true;
#endif
}

void RemoveFaultExitHandler() {
  for (int s = 1; s < 65; ++s) {
    if (!gFaultInstalled[s]) continue;
    sigaction(s, &gPreviousFaultActions[s], nullptr);
    gFaultInstalled[s] = false;
  }
}
