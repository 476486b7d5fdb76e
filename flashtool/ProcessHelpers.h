// What Flashwright's runners share for reading their children: a case-blind search of
// captured output, a byte-range comparison, and the capture buffers filled from a child's
// pipe with the output optionally echoed to the tool's own standard output.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class RunnerChild;

// Searches buffer[0..length) for word without regard to ASCII letter case, testing every start
// from 0 to length - strlen(word) in turn. False for a null buffer or word, a length of 0 or
// one shorter than the word. On a match, *afterMatch (optional) becomes the position just
// after it, or null when the length equals the word's; without one it is left as it was.
bool FindInBuffer(const char* buffer, int32_t length, const char* word, const char** afterMatch);

// 1 when the ranges differ anywhere, 0 when they are equal or length is 0 or less.
int32_t BuffersDiffer(const void* a, const void* b, int64_t length);

// A zero-filled byte array of a fixed capacity and the length captured so far; the captured
// text is always followed by at least one zero byte.
struct CaptureBuffer {
  explicit CaptureBuffer(size_t capacity) : bytes(capacity, '\0') {}
  size_t Capacity() const { return bytes.size(); }
  const char* Text() const { return bytes.data(); }
  std::vector<char> bytes;
  uint32_t length = 0;
};

// Bytes one read takes from a child's pipe.
constexpr size_t kPipeChunkSize = 2047;

// One read of at most kPipeChunkSize bytes from the child's output: its result (0 at the end,
// -1 when nothing is there or the read failed). A chunk is captured only when length + n is
// less than the capacity (a chunk that does not fit is dropped; later smaller ones may still
// fit); with echo it is written to standard output and flushed either way.
ssize_t ReadPipeOnce(RunnerChild& child, CaptureBuffer* capture, bool echo);

// Repeats ReadPipeOnce until a read gives 0 or less, letting the thread's run loop run up to
// 0.1 s after every chunk and once more at the end; stops reading at deadlineSeconds
// (RunnerClockSeconds) too, so that output that never ends cannot hold the tool. The last
// read's result.
ssize_t DrainPipe(RunnerChild& child, CaptureBuffer* capture, bool echo, double deadlineSeconds);
