// What a failed step of a rebuild means for the user, printed beside its two codes in the
// summary: a table of the codes the steps answer, and for the steps that read the volume's
// shape ('VIB1', 'BtrR') a look at the volume's header on the device, which tells a device
// that holds no HFS or HFS Plus volume and a volume cut short from the other failures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What the client sees of the volume on the device.
enum class VolumeShape {
  Unknown,     // the device could not be read
  NotHFS,      // no HFS or HFS Plus header where one belongs
  CutShort,    // the header's volume reaches past the end of the device
  Whole,       // a header whose volume fits the device
};

// The shape of the volume on the device of that kernel name (its header at byte 1024, an HFS
// Plus volume inside an HFS wrapper where the wrapper puts it); *detail says what was seen.
VolumeShape ProbeVolumeShape(const std::string& deviceName, std::string* detail);

// The shape of a volume from the first 1536 bytes of the device (or fewer) and the device's
// size in bytes; *detail as above. A volume inside an HFS wrapper needs its own header, at the
// wrapper's embedded extent, in embedded (null: not read).
VolumeShape VolumeShapeOf(const uint8_t* start, size_t startBytes, uint64_t deviceBytes, const uint8_t* embedded,
                          std::string* detail);

// The user's meaning of a failed step's codes ("" when none is known). shape: the volume's
// shape, used for the steps that read it.
std::string StepMeaning(const std::string& step, int32_t privateErr, int32_t osErr, VolumeShape shape,
                        const std::string& shapeDetail);

struct ReportLine;

// What became of journaling that the write-back switched off: the finish switched it on again,
// or the volume stays without a journal (also when the finish never answered).
enum class JournalOutcome { StillOff, SwitchedOnAgain };

// The summary's lines for report entries the user must know of beside their numbers: overlapped
// files that the volume has no room to separate, journaling switched off (and whether it is on
// again), and the files that still share blocks after the overlap repair.
std::vector<std::string> ReportSummaryLines(const std::vector<ReportLine>& reports, JournalOutcome journal);
