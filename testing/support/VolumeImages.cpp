// Volume images for tests, made by hfsprogs and hfsutils.
#include "VolumeImages.h"

#include <stdexcept>

#include "Subprocess.h"
#include "TempDir.h"

namespace bwtest {
namespace {

void Check(const CommandResult& r, const std::string& what) {
  if (r.exitCode != 0)
    throw std::runtime_error(what + " failed (" + std::to_string(r.exitCode) + "): " + r.err + r.out);
}

}  // namespace

void MakeVolume(const std::string& path, const VolumeSpec& spec) {
  CreateSparseFile(path, spec.sizeBytes);
  std::vector<std::string> argv = {"mkfs.hfsplus", "-v", spec.name};
  switch (spec.kind) {
    case VolumeKind::Plain: break;
    case VolumeKind::Journaled: argv.push_back("-J"); break;
    case VolumeKind::CaseSensitive: argv.push_back("-s"); break;
    case VolumeKind::JournaledCaseSensitive: argv.insert(argv.end(), {"-J", "-s"}); break;
    case VolumeKind::Wrapped: argv.push_back("-w"); break;
    case VolumeKind::ClassicHFS: argv.push_back("-h"); break;
  }
  if (spec.blockSize) argv.insert(argv.end(), {"-b", std::to_string(spec.blockSize)});
  argv.push_back(path);
  Check(RunCommand(argv), "mkfs.hfsplus");
  // mkfs.hfsplus leaves the root folder of an HFSX volume without its folder-count flag, which
  // fsck.hfsplus reports; let the checker set it so that every new volume starts out clean.
  if (spec.kind == VolumeKind::CaseSensitive || spec.kind == VolumeKind::JournaledCaseSensitive) {
    RunCommand({"fsck.hfsplus", "-fy", path});
    Check(RunCommand({"fsck.hfsplus", "-fn", path}), "fsck.hfsplus of the new HFSX volume");
  }
}

void MakeClassicHFSWithFiles(const std::string& path, unsigned long long sizeBytes,
                             const std::string& name, const std::vector<HfsItem>& items) {
  CreateSparseFile(path, sizeBytes);
  TempDir scratch;
  // hfsutils keeps its current volume in $HOME/.hcwd: give it a private home.
  std::vector<std::string> env = {"env", "HOME=" + scratch.Path()};
  auto run = [&](std::vector<std::string> argv, const std::string& what) {
    argv.insert(argv.begin(), env.begin(), env.end());
    Check(RunCommand(argv), what);
  };
  run({"hformat", "-l", name, path}, "hformat");
  run({"hmount", path}, "hmount");
  int n = 0;
  for (const auto& item : items) {
    std::string hfsPath = ":" + item.path;
    if (item.folder) {
      run({"hmkdir", hfsPath}, "hmkdir " + item.path);
    } else {
      std::string host = scratch / ("f" + std::to_string(n++));
      WriteFileBytes(host, item.data);
      run({"hcopy", "-r", host, hfsPath}, "hcopy " + item.path);
    }
  }
  run({"humount"}, "humount");
  // hcopy fills in the legacy first-allocation-block fields of file records, which Apple's
  // checker counts as damage; let fsck.hfsplus clear them so the volume starts out clean.
  if (n > 0) {
    RunCommand({"fsck.hfsplus", "-fy", path});
    Check(RunCommand({"fsck.hfsplus", "-fn", path}), "fsck.hfsplus of the new HFS volume");
  }
}

bool HaveVolumeTools(std::string* why) {
  for (const char* p : {"mkfs.hfsplus", "fsck.hfsplus", "hformat", "hcopy", "fls", "icat", "fshfsinfo", "xz"}) {
    if (!HaveProgram(p)) {
      if (why) *why = std::string(kSkipNeedsVolumeTools) + ": " + p + " is not installed";
      return false;
    }
  }
  return true;
}

}  // namespace bwtest
