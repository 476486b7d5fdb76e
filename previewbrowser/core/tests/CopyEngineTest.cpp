// The copy engine on real volumes: sources on the HFS Plus mount and on ext4, destinations on
// ext4, each result read back with the system's own calls.
#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "BrowserVolumes.h"
#include "host/CopyEngine.h"

using namespace bwtest;

namespace {

// Runs the copy call on mounted volumes and checks results, errors and what is left on disk. A
// recording callback notes each reported byte count and returns a preset answer, so a test can
// both total the progress and try to stop the copy. The suite adds two large files to the shared
// ext4 target once, before its tests. Tests share those volumes, so they use distinct destination
// names or remove what they made.
struct Calls {
  std::vector<uint64_t> bytes;
  int16_t answer = 0;
};

// The context must point to a Calls that outlives the copy. Each count is taken as the amount
// since the last call, not a running total, which is why the tests add them up.
int16_t Record(uint64_t bytes, void* context) {
  auto* calls = static_cast<Calls*>(context);
  calls->bytes.push_back(bytes);
  return calls->answer;
}

uint64_t Sum(const Calls& c) {
  uint64_t total = 0;
  for (uint64_t b : c.bytes) total += b;
  return total;
}

// lstat looks at the name itself, so a link whose target is missing still counts as existing.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A missing attribute, an empty one and one over 4,096 bytes all give an empty string.
std::string Attribute(const std::string& path, const char* name) {
  char buffer[4096];
  ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, size_t(n));
}

class CopyEngineOnVolumes : public BrowserVolumesTest {
 protected:
  // This hides the base function of the same name, so the base must be called explicitly or no
  // volumes would exist.
  static void SetUpTestSuite() {
    BrowserVolumesTest::SetUpTestSuite();
    if (sTarget && sTarget->Ready()) {
      // 100 MiB is large enough that stopping early differs clearly from finishing; 8 MiB cannot
      // fit on the 4 MiB volume.
      WriteFileBytes(*sTarget / "big", std::string(100u << 20, 'b'));
      WriteFileBytes(*sTarget / "eight", std::string(8u << 20, 'e'));
    }
  }
};

}  // namespace

TEST_F(CopyEngineOnVolumes, TheProcedureStopsOnlyWith89) {
  struct Case {
    int16_t answer;
    bool stops;
  };
  // The neighbours 88 and 90 show that only the exact value cancels, not a range or any nonzero
  // answer.
  for (const Case c : {Case{89, true}, Case{88, false}, Case{90, false}}) {
    SCOPED_TRACE(c.answer);
    const std::string to = *sTarget / ("copy-" + std::to_string(c.answer));
    Calls calls;
    calls.answer = c.answer;
    int error = 0;
    int result = copyfile((*sTarget / "big").c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, Record, &calls,
                          &error);
    if (c.stops) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error, kCopyCanceledErrno);
      EXPECT_EQ(calls.bytes.size(), 1u) << "stopped after the first write";
      EXPECT_FALSE(Exists(to)) << "no destination is left";
    } else {
      EXPECT_EQ(result, 0) << error;
      EXPECT_EQ(Sum(calls), 100u << 20);
      EXPECT_EQ(RunCommand({"cmp", *sTarget / "big", to}).exitCode, 0);
      // Frees room for the next case: the source, the 8 MiB file and two copies would need 308 MiB
      // on a 256 MiB volume.
      unlink(to.c_str());
    }
  }
}

TEST_F(CopyEngineOnVolumes, CopiesForksFinderInfoAndStatOffTheHFSMount) {
  const std::string from = *sSource / "forked";
  const std::string to = *sTarget / "forked";
  Calls calls;
  int error = 0;
  ASSERT_EQ(copyfile(from.c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, Record, &calls, &error), 0)
      << error;
  EXPECT_EQ(Sum(calls), 1300u) << "1000 data bytes and the 300-byte resource fork";
  EXPECT_EQ(ReadFileBytes(to), std::string(1000, 'd'));
  EXPECT_EQ(Attribute(to, "user.com.apple.ResourceFork"), std::string(300, 'r'));
  // Only the first eight bytes are compared; the flags after them are not checked here.
  EXPECT_EQ(Attribute(to, "user.com.apple.FinderInfo").substr(0, 8), "TEXTttxt");
  struct stat a {}, b {};
  ASSERT_EQ(stat(from.c_str(), &a), 0);
  ASSERT_EQ(stat(to.c_str(), &b), 0);
  EXPECT_EQ(a.st_mode, b.st_mode);
  EXPECT_EQ(a.st_uid, b.st_uid);
  EXPECT_EQ(a.st_gid, b.st_gid);
  EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);

  // A second copy over the first replaces its contents and attributes.
  ASSERT_EQ(copyfile((*sSource / "docs/note 1").c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, nullptr,
                     nullptr, &error),
            0);
  // "note 1" has no resource fork, so finding none proves that the old one was removed and not
  // merely left unwritten.
  EXPECT_EQ(ReadFileBytes(to), std::string(101, 'b'));
  EXPECT_EQ(Attribute(to, "user.com.apple.ResourceFork"), "");
  ASSERT_EQ(stat(to.c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
}

TEST_F(CopyEngineOnVolumes, RecreatesASymbolicLinkAndReportsItsLength) {
  const std::string from = *sTarget / "link12";
  // Nothing exists under the target's name, so a copy that followed the link would fail.
  ASSERT_EQ(symlink("twelve-bytes", from.c_str()), 0);
  const std::string to = *sTarget / "link12-copy";
  Calls calls;
  int error = 0;
  ASSERT_EQ(copyfile(from.c_str(), to.c_str(), nullptr, kCopyfileAllNoFollow, Record, &calls, &error), 0) << error;
  // The single report is the length of the link's text, 12 characters.
  EXPECT_EQ(calls.bytes, std::vector<uint64_t>{12});
  char target[64] = {};
  // readlink adds no terminator; the zeroed buffer supplies it for the string comparison.
  ASSERT_EQ(readlink(to.c_str(), target, sizeof target), 12);
  EXPECT_STREQ(target, "twelve-bytes");
}

TEST_F(CopyEngineOnVolumes, CopiesTheAccessControlListOnlyWhenAsked) {
  const std::string from = *sTarget / "shared";
  WriteFileBytes(from, "acl");
  // The entry for a named user goes beyond the mode bits, which makes the list extended, and such
  // an entry requires the mask entry.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(from.c_str(), ACL_TYPE_ACCESS, acl), 0) << strerror(errno);
  acl_free(acl);
  ASSERT_EQ(acl_extended_file(from.c_str()), 1);
  struct Case {
    uint32_t flags;
    int extended;
  };
  for (const Case c : {Case{kCopyfileAllButACLNoFollow, 0}, Case{kCopyfileAllNoFollow, 1}}) {
    // The flags in the name give each case a fresh destination, so neither sees a list left by the
    // other.
    const std::string to = *sTarget / ("shared-" + std::to_string(c.flags));
    int error = 0;
    ASSERT_EQ(copyfile(from.c_str(), to.c_str(), nullptr, c.flags, nullptr, nullptr, &error), 0) << error;
    EXPECT_EQ(acl_extended_file(to.c_str()), c.extended) << std::hex << c.flags;
  }
}

TEST_F(CopyEngineOnVolumes, LeavesNoPartialFileWhenTheDiskIsFull) {
  const std::string to = *sSmall / "eight";
  int error = 0;
  EXPECT_EQ(copyfile((*sTarget / "eight").c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, nullptr, nullptr,
                     &error),
            -1);
  // 8 MiB onto a 4 MiB volume must run out of space, and the partly written file must then be
  // gone.
  EXPECT_EQ(error, ENOSPC);
  EXPECT_FALSE(Exists(to));
}

TEST_F(CopyEngineOnVolumes, NeverFollowsALinkAtTheDestinationName) {
  const std::string victim = *sTarget / "victim";
  WriteFileBytes(victim, "untouched");
  const std::string to = *sTarget / "trap";
  // A copy that followed this link would overwrite the victim, so its contents are checked as well
  // as the ELOOP error.
  ASSERT_EQ(symlink(victim.c_str(), to.c_str()), 0);
  int error = 0;
  EXPECT_EQ(copyfile((*sSource / "forked").c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, nullptr, nullptr,
                     &error),
            -1);
  EXPECT_EQ(error, ELOOP);
  EXPECT_EQ(ReadFileBytes(victim), "untouched");
  char target[256] = {};
  EXPECT_GT(readlink(to.c_str(), target, sizeof target), 0) << "the link itself stays";
}

TEST_F(CopyEngineOnVolumes, KeepsGoingWithoutAnAttributeTheDestinationRefuses) {
  // The small ext4 volume has 1 KiB blocks: a 2000-byte attribute does not fit beside a file.
  const std::string to = *sSmall / "large attribute";
  int error = 0;
  CopyfileLosses losses;
  // Losing an attribute does not fail the copy: the result is 0 and the loss is listed separately.
  EXPECT_EQ(copyfile((*sSource / "large attribute").c_str(), to.c_str(), nullptr, kCopyfileAllButACLNoFollow, nullptr,
                     nullptr, &error, &losses),
            0)
      << error;
  EXPECT_EQ(ReadFileBytes(to), "noted");
  // The loss is reported without the "user." prefix under which the attribute is stored on the
  // host.
  EXPECT_EQ(losses.attributes, std::vector<std::string>{"com.example.note"});
  EXPECT_EQ(Attribute(to, "user.com.example.small"), "kept") << "the attributes that fit are copied";
}
