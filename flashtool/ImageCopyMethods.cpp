/*
 * Runs the restore and conversion programs as children and turns their exit codes and printed
 * words into one result code. Both go through a shared watch loop that captures output, keeps the
 * run loop turning and enforces a deadline; the captured text is searched afterwards because it
 * can overrule the exit code. The image method chains a free-space check, a scratch folder, a
 * conversion to a read-write image and an edit of its volume header, then ends with the
 * missing-program code.
 */
#include "ImageCopyMethods.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DiskArbitration.h"
#include "FileAccess.h"
#include "FlashToolPrograms.h"
#include "ItemProbes.h"
#include "NotifierFiles.h"
#include "OutputLines.h"
#include "ProcessHelpers.h"
#include "RawDevice.h"
#include "RunLoop.h"
#include "RunnerChild.h"
#include "ToolArguments.h"
#include "WorkingFolder.h"
#include "core/ByteOrder.h"
#include "core/Log.h"
#include "hfs/HFSFormat.h"
#include "hfs/VolumeSignatures.h"
#include "host/DiskArbClass.h"
#include "host/MountTable.h"

namespace {

constexpr double kPollSlice = 0.1;
constexpr int32_t kMissingPath = 2;
constexpr int32_t kBadFile = 9;
constexpr int32_t kShortTransfer = 5;
// One more than the eight characters of "Percent:", so a shorter read cannot hold the word and a
// digit.
constexpr size_t kMinimumProgressRead = 9;
constexpr uint32_t kUnmountSeconds = 30;
constexpr const char kReadWriteImageName[] = "TempBaseSystem.dmg";
constexpr const char kTokenDelimiters[] = " .:,-\n\t";

void TurnRunLoop(double seconds) { RunLoop::Current().RunInMode(kRunLoopDefaultMode, seconds, true); }

// Empty both for a name the table lacks and for a path that is not executable, so callers need a
// single test.
std::string ProgramPath(const char* name) {
  std::string path = FlashToolProgram(name);
  if (path.empty() || !IsExecutablePath(path.c_str())) return {};
  return path;
}

// Reads the child's output while it runs (each chunk captured and, with echo, passed on),
// calling onRead after every read that brought bytes, until it ends or the deadline passes
// (then its group is killed). Then drains what is left. The child's code.
template <typename OnRead>
int32_t WatchChild(RunnerChild& child, CaptureBuffer* capture, bool echoWhileRunning, bool echoRest,
                   double deadline, OnRead onRead) {
  int32_t code = 0;
  while (!child.HasEnded(&code)) {
    if (RunnerClockSeconds() >= deadline) {
      code = child.WaitUntil(RunnerClockSeconds());  // kills the group: the deadline has passed
      break;
    }
    child.WaitForEvent(kPollSlice);
    // One wake-up may stand for several chunks, so reading repeats until the pipe gives nothing.
    // That ends only this inner loop; whether the child has ended is asked separately.
    ssize_t n;
    while ((n = ReadPipeOnce(child, capture, echoWhileRunning)) > 0) onRead(static_cast<size_t>(n));
    TurnRunLoop(0);
  }
  // The child can end with output still in the pipe, and the word searches need that too. These
  // chunks do not reach onRead. After a deadline kill at most one more chunk is read, since the
  // drain has the same deadline.
  DrainPipe(child, capture, echoRest, deadline);
  return code;
}

// Sees only what fitted the capture; a chunk dropped for lack of room cannot match.
bool Says(const CaptureBuffer& capture, const char* word) {
  return FindInBuffer(capture.Text(), static_cast<int32_t>(capture.length), word, nullptr);
}

void DeleteFile(const std::string& path) {
  if (!path.empty()) RemoveFileNamed(path.c_str());
}

}  // namespace

int32_t RunAsrRestore(const ImageCopySettings& settings, const char* destination, const char* sourceImage) {
  const std::string program = ProgramPath(flashprogram::kRestorer);
  if (program.empty()) {
    WriteLogMessage("The block restore program is not present.\n");
    return kFlashProgramMissing;
  }
  // A name refused here reaches neither the unmount nor the erasing restore below.
  if (!destination || !sourceImage || CheckKernelDeviceName(destination, nullptr) != 0) return kFlashBadArguments;
  if (IsDeviceMounted(destination)) {
    // The restore writes the device itself: nothing may have it mounted meanwhile.
    const StatusCode status = UnmountDisk(destination, kUnmountSeconds, false, false);
    if (status != 0) {
      WriteLogMessage("Destination could not be unmounted for the restore. (%s, %d)\n",
                      EscapeLogText(destination).c_str(), status);
      return status;
    }
  }
  WriteLogMessage("asr...\n");
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = ChildOutput::kPipe;
  options.execFailureStatus = kShortTransfer;
  const int started = child.Start(program,
                                  {"restore", "--source", sourceImage, "--target", std::string("/dev/") + destination,
                                   "--erase", "--format", "HFS+", "--noprompt", "--puppetstrings"},
                                  options);
  if (started != 0) {
    WriteLogMessage("error forking process to restore\n");
    return started;
  }
  CaptureBuffer capture(kImageToolCaptureBytes);
  const int32_t code = WatchChild(child, &capture, true, true, RunnerClockSeconds() + settings.restoreDeadline,
                                  [](size_t) {});
  // Only exits 0 and 1 give way to the text: "Restore failed" with exit 0 becomes 28, while any
  // other code is returned unchanged whatever was printed.
  if ((code == 0 || code == 1) && Says(capture, "fail")) return kFlashNoSpaceOrReportedFailure;
  return code;
}

int32_t ConvertDiskImage(const ImageCopySettings& settings, const char* source, const char* output,
                         const char* format) {
  if (!source || !output || !format || !*source || !*output) return kFlashBadArguments;
  const bool readWrite = std::strcmp(format, "UDRW") == 0;
  if (!readWrite && std::strcmp(format, "UDZO") != 0) return kFlashBadArguments;
  // Done before the program check, so that an output file from an earlier run is not taken for a
  // new one even when the converter is missing.
  DeleteFile(output);
  const std::string program = ProgramPath(flashprogram::kConverter);
  // Nothing converted is no success: the method stops here.
  if (program.empty()) return kFlashProgramMissing;
  RunnerChild child;
  RunnerChildOptions options;
  options.standardOutput = ChildOutput::kPipe;
  const int started =
      child.Start(program, {"convert", source, "-format", format, "-o", output, "-puppetstrings"}, options);
  if (started != 0) {
    WriteLogMessage("error forking process to convert\n");
    return started;
  }
  CaptureBuffer capture(kImageToolCaptureBytes);
  // Start of the text not yet searched. It moves only after a percentage was reported, so a
  // "Percent:" split between two reads can still be matched once its rest has arrived.
  uint32_t searchedFrom = 0;
  auto onRead = [&](size_t n) {
    if (n < kMinimumProgressRead) return;
    const char* after = nullptr;
    const char* from = capture.Text() + searchedFrom;
    const int32_t length = static_cast<int32_t>(capture.length - searchedFrom);
    // A null position means the unsearched text is exactly the word, with no number behind it yet.
    if (!FindInBuffer(from, length, "Percent:", &after) || !after) return;
    // strchr also matches the terminating zero, so both loops test for that byte separately.
    const char* end = capture.Text() + capture.length;
    while (after < end && std::strchr(kTokenDelimiters, *after) && *after) ++after;
    // The point is a delimiter, so " 42.50" gives the token 42 and the fraction is dropped.
    const char* tokenEnd = after;
    while (tokenEnd < end && *tokenEnd && !std::strchr(kTokenDelimiters, *tokenEnd)) ++tokenEnd;
    if (tokenEnd == after) return;
    WriteOutputLine("ConvertProgress " + std::string(after, tokenEnd) + "\n");
    TurnRunLoop(kPollSlice);
    // Passes over everything captured, so when one read brings 10 and 20 percent only the 10 is
    // reported.
    searchedFrom = capture.length;
  };
  // Output read during the run is captured without echo, and onRead reports progress from it; what
  // remains at the end is echoed as it stands.
  const int32_t code =
      WatchChild(child, &capture, false, true, RunnerClockSeconds() + settings.convertDeadline, onRead);
  if (readWrite) {
    // The success word is looked for first, so output holding both "Savings" and "error" gives 0.
    if (Says(capture, "Savings")) return 0;
    if ((code == 0 || code == 1) && (Says(capture, "fail") || Says(capture, "error")))
      return kFlashNoSpaceOrReportedFailure;
    return code;
  }
  if (Says(capture, "created:")) return 0;
  if (code == 0 && Says(capture, "failed")) return kMissingPath;
  return code;
}

int32_t ClearImageOpenFolder(const char* imagePath) {
  if (!imagePath) return kFlashBadArguments;
  RawDeviceFile image;
  const int status = image.OpenImage(imagePath, true);
  if (status != 0) return status;
  uint64_t size = 0;
  uint32_t ignored = 0;
  if (QueryImageFileGeometry(imagePath, &size, &ignored) != 0) return kBadFile;
  uint8_t block[vhdr::kSize];
  // Stepping block by block finds the header even when the volume does not begin at the image's
  // first byte. The bound keeps each read inside the file: in 2048 bytes the blocks at 1024 and
  // 1536 are tried.
  for (uint64_t offset = vhdr::kOffsetInVolume; offset + sizeof block <= size; offset += sizeof block) {
    if (image.ReadAt(block, sizeof block, offset) != static_cast<ssize_t>(sizeof block)) return kBadFile;
    if (!IsHFSPlusFamilySignature(LoadBE16(block))) continue;
    // The Finder information is a row of big-endian 32-bit words, so index 2 lies 8 bytes in. The
    // rest of the block is written back as it was read.
    StoreBE32(block + vhdr::kFinderInfo + 2 * 4, 0);
    // Write takes no offset, so the position must first be set to the header just examined.
    if (!image.Seek(offset, nullptr) || image.Write(block, sizeof block) != static_cast<ssize_t>(sizeof block))
      return kShortTransfer;
    return 0;
  }
  return kBadFile;
}

int32_t RunCJRCRMethod(const ImageCopySettings& settings, const char* sourceImage) {
  int32_t result = 0;
  VolumeSpace space;
  std::string folder;
  const int spaceStatus = ReadVolumeSpace(settings.temporaryRoot.c_str(), &space);
  if (spaceStatus != 0) {
    result = spaceStatus;
  } else if (space.availableBytes <= kImageMethodFreeBytes) {
    WriteLogMessage("Not enough space for conversion, resize and conversion.\n");
    result = kFlashNoSpaceOrReportedFailure;
  } else if ((result = CreateScratchFolder(settings.temporaryRoot, &folder)) == 0) {
    WriteLogMessage("CJRCR...\n");
    WriteProgressLine("CJRCR start\n");
    const std::string readWrite = folder + "/" + kReadWriteImageName;
    result = ConvertDiskImage(settings, sourceImage, readWrite.c_str(), "UDRW");
    // An exit of 0 without any of the searched words also counts as a conversion, so the file
    // itself is looked for before it is edited.
    if (result == 0 && !PathExists(readWrite.c_str())) result = kMissingPath;
    if (result == 0) {
      ClearImageOpenFolder(readWrite.c_str());
      WriteProgressLine("CJRCR JANDR\n");
      // Journaling and shrinking an image volume take programs this system does not have.
      WriteLogMessage("No program journals and resizes an image volume here.\n");
      result = kFlashProgramMissing;
    }
  }
  // The name is still empty when the space check ended the method, and then there is nothing to
  // remove.
  if (!folder.empty()) RemoveScratchFolder(folder);
  WriteProgressLine(NumberedLine("CJRCR EXIT", result));
  TurnRunLoop(1);
  return result;
}
