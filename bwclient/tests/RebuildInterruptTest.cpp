// An interrupt or a termination request while `bwclient rebuild` shows its preview disk: the
// rebuild is cancelled, nothing is written, the summary says so and the exit status is 130.
// The real command, the test server program and the preview driver on a loop device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "HurriedRunLoopClock.h"
#include "LoopDevice.h"
#include "Subprocess.h"
#include "TempDir.h"
#include "VolumeImages.h"

namespace {

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RebuildInterrupt, ASignalWhileThePreviewStandsCancelsAndWritesNothing) {
  BW_REQUIRE_LOOP_DEVICES();
  BW_SKIP_WITHOUT_VOLUME_TOOLS();
  for (const char* signal : {"INT", "TERM"}) {
    SCOPED_TRACE(signal);
    bwtest::TempDir dir;
    const std::string image = dir / "volume.img", out = dir / "out.txt", run = dir / "run", input = dir / "input";
    bwtest::MakeVolume(image, {.kind = bwtest::VolumeKind::Plain, .sizeBytes = 8ull << 20, .name = "Held"});
    const std::string before = FileText(image);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // The client's input stays open (and empty) until the signal; it is sent once the client
    // waits for Enter, or when it has ended without waiting.
    const std::string script =
        "mkfifo '" + input + "'; sleep 60 > '" + input + "' & holder=$!; "
        "env BRINDLEWICK_RUNTIME_DIR='" + run + "' " + std::string(bwtest::kServerClockFactorVariable) + "=10 '" +
        BW_CLIENT_PATH + "' rebuild '" + image + "' --preview --server '" + BW_HURRIED_SERVER_PATH + "' < '" + input +
        "' > '" + out + "' 2>&1 & client=$!; "
        "for i in $(seq 600); do grep -q 'Press Enter' '" + out + "' && break; "
        "kill -0 $client 2>/dev/null || break; sleep 0.1; done; "
        "kill -s " + signal + " $client; wait $client; status=$?; kill $holder; echo \"exit $status\"";
    const bwtest::CommandResult r = bwtest::RunCommand({"sh", "-c", script}, {}, 120);
    const std::string printed = FileText(out);
    ASSERT_NE(printed.find("Press Enter"), std::string::npos) << printed;
    EXPECT_NE(r.out.find("exit 130"), std::string::npos) << r.out << printed;
    EXPECT_NE(printed.find("  cancelled: nothing was written: the run was interrupted by a signal"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("\n  interrupted"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("CpyD"), std::string::npos) << printed;
    EXPECT_TRUE(FileText(image) == before) << "the interrupted run wrote to the image";
  }
}

}  // namespace
