/*
 * Moves a child's output from its pipe into a capture buffer and searches the captured text.
 * Draining repeats the single read with run loop turns in between, so the capacity rule is kept in
 * one place.
 */
#include "ProcessHelpers.h"

#include <cstdio>
#include <cstring>

#include "RunLoop.h"
#include "RunnerChild.h"

namespace {

constexpr double kDrainSlice = 0.1;

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool FindInBuffer(const char* buffer, int32_t length, const char* word, const char** afterMatch) {
  if (!buffer || !word || length <= 0) return false;
  const size_t wordLength = std::strlen(word);
  if (static_cast<size_t>(length) < wordLength) return false;
  // The length test above keeps this from wrapping. With 10 bytes and a 4-letter word the last
  // start is 6.
  const size_t lastStart = static_cast<size_t>(length) - wordLength;
  for (size_t start = 0; start <= lastStart; ++start) {
    size_t i = 0;
    while (i < wordLength && LowerASCII(buffer[start + i]) == LowerASCII(word[i])) ++i;
    if (i != wordLength) continue;
    if (afterMatch) *afterMatch = static_cast<size_t>(length) == wordLength ? nullptr : buffer + start + wordLength;
    return true;
  }
  return false;
}

int32_t BuffersDiffer(const void* a, const void* b, int64_t length) {
  if (length <= 0) return 0;
  // Two null pointers are equal and a single one is a difference, so memcmp never receives a null.
  if (!a || !b) return a == b ? 0 : 1;
  return std::memcmp(a, b, static_cast<size_t>(length)) != 0 ? 1 : 0;
}

ssize_t ReadPipeOnce(RunnerChild& child, CaptureBuffer* capture, bool echo) {
  char chunk[kPipeChunkSize];
  int error = 0;
  const ssize_t n = child.ReadOutput(chunk, sizeof chunk, &error);
  if (n <= 0) return n;
  const size_t count = static_cast<size_t>(n);
  // Strictly less keeps a zero byte at the end: with capacity 10 and 7 captured, 2 more fit and 3
  // do not.
  if (capture && capture->length + count < capture->Capacity()) {
    std::memcpy(capture->bytes.data() + capture->length, chunk, count);
    capture->length += static_cast<uint32_t>(count);
  }
  if (echo) {
    std::fwrite(chunk, 1, count, stdout);
    std::fflush(stdout);
  }
  return n;
}

ssize_t DrainPipe(RunnerChild& child, CaptureBuffer* capture, bool echo, double deadlineSeconds) {
  ssize_t result = 0;
  while ((result = ReadPipeOnce(child, capture, echo)) > 0) {
    RunLoop::Current().RunInMode(kRunLoopDefaultMode, kDrainSlice, true);
    // Tested after the read, so even a deadline already past lets one chunk through.
    if (RunnerClockSeconds() >= deadlineSeconds) break;
  }
  RunLoop::Current().RunInMode(kRunLoopDefaultMode, kDrainSlice, true);
  return result;
}
