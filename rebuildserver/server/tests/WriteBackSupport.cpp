// Support of the write-back tests: runs through the server, the independent readers' view of a
// volume, and header fields read from an image.
#include "WriteBackSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/fuse.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "DirectoryScavengerClass.h"
#include "HfsFixtureTool.h"
#include "JournalBuilder.h"
#include "Judges.h"
#include "MessagePort.h"
#include "ServerTestSupport.h"
#include "TempDir.h"
#include "VolumeImages.h"
#include "core/ByteOrder.h"

namespace bwtest {

namespace {

// Drives a rebuild through a test client and gathers what the tests compare afterwards.
// RebuildThroughServer builds one command line, runs it, then fills its outcome from the record
// files the client saved and from the lines it printed. ReadContents, the header readers and
// ImageDigest look at an image independently of that run, and MakePopulatedImage creates one with
// known files. BusyDeviceMount keeps a device mounted by answering FUSE requests on its own
// thread, which shares the FUSE descriptor and a stop flag with the owner, so setup and teardown
// follow a strict order.
std::string TempName(const std::string& folder, const char* name) { return folder + "/" + name; }

// False also when the client saved no such record (a step that never answered).
template <typename Record>
bool ReadRecordFile(const std::string& path, Record* record) {
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception&) {
    return false;
  }
  MessageBytes data(bytes.begin(), bytes.end());
  return DecodeRecord(data, record);
}

// The search includes the leading space and the equals sign, so "value" does not match inside
// "subvalue=". The two extra characters skipped are that space and sign: for " value=3" the number
// is read from the "3". A missing field gives 0, the same as a field that holds 0.
uint32_t FieldValue(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? 0 : uint32_t(strtoul(line.c_str() + at + name.size() + 2, nullptr, 10));
}

}  // namespace

WriteBackOutcome RebuildThroughServer(const std::string& device, uint64_t sectors, const WriteBackOptions& options) {
  WriteBackOutcome out;
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char folderTemplate[] = "/tmp/bwwriteback.XXXXXX";
  if (!mkdtemp(folderTemplate)) throw std::runtime_error("mkdtemp failed");
  const std::string folder = folderTemplate;
  const std::string vib2 = TempName(folder, "vib2.bin"), btrd = TempName(folder, "btrd.bin"),
                    cpdd = TempName(folder, "cpdd.bin");
  const std::string& name = options.volumeName;
  // A Pascal string: the length byte comes first, then the characters. "Populated" takes 10 bytes,
  // a 9 and nine letters, which is why size + 1 bytes are sent below.
  uint8_t pascal[256] = {uint8_t(name.size())};
  memcpy(pascal + 1, name.data(), std::min<size_t>(name.size(), 255));
  std::vector<uint8_t> units;
  for (char c : name) {
    uint8_t unit[2];
    // The cast through uint8_t keeps a character above 0x7F from being sign-extended into a unit
    // such as 0xFFE9.
    StoreU16(unit, uint16_t(uint8_t(c)));
    units.insert(units.end(), unit, unit + 2);
  }
  std::vector<std::string> assignments;
  if (!options.runtimeDir.empty())
    assignments.push_back(std::string(kMessagePortRuntimeFolderVariable) + "=" + options.runtimeDir);
  std::vector<std::string> args = HurriedClient(ClientMode::Requests, assignments);
  args.insert(args.end(), {"--timeout", std::to_string(options.timeoutSeconds), "--save", "VIB2",
                           vib2, "--save", "BtrD", btrd});
  // The result file is asked for only when the 'CpyD' step is sent; without it haveCpDD stays
  // false.
  if (options.writeBack) args.insert(args.end(), {"--save", "CpDD", cpdd});
  if (!options.pauseBeforeCopy.empty()) args.insert(args.end(), {"--pause-before", "CpyD", options.pauseBeforeCopy});
  args.insert(args.end(), {"RebS", "VIB1", "mDeviceName=" + device, "mGranularity=1"});
  // A nonzero count is what selects the embedded layout; embeddedStart alone has no effect. The
  // caller then passes the embedded volume's length as sectors.
  if (options.embeddedCount)
    args.insert(args.end(), {"mEmbeddedMode=1", "mEmbeddedStart=" + std::to_string(options.embeddedStart),
                             "mEmbeddedCount=" + std::to_string(options.embeddedCount), "BtrR",
                             "mVolumeStart=" + std::to_string(options.embeddedStart),
                             "mVolumeOffset=" + std::to_string(options.embeddedStart)});
  else
    args.push_back("BtrR");
  args.insert(args.end(), {"mDeviceName=" + device, "mVolumeSectors=" + std::to_string(sectors),
                           "mCacheBudget=1048576",
                           "mUseJournalOverlay=" + std::string(options.journalOverlay ? "1" : "0"),
                           "mVolumeHeader=@VIB2:0", "mVolumeNamePascal=hex:" + HexText(pascal, name.size() + 1),
                           "mVolumeNameLength=" + std::to_string(name.size()),
                           "mVolumeNameUnits=hex:" + HexText(units.data(), units.size())});
  if (options.writeBack)
    args.insert(args.end(), {"CpyD", "mDeviceName=" + device, "mMaxReadTransfer=" + std::to_string(options.maxTransfer),
                             "mMaxWriteTransfer=" + std::to_string(options.maxTransfer)});
  args.insert(args.end(), {"RebF", "QUIT"});
  // The client's own limit applies to a step, this one to the whole command: with the default of
  // 360 the command gets 420 seconds.
  out.run = RunCommand(args, {}, options.timeoutSeconds + 60);

  RebuildBTreesResponse response{};
  // Without a decoded record btrd keeps its initial value, so a caller must look at haveBtrD
  // before it trusts the result.
  out.haveBtrD = ReadRecordFile(btrd, &response);
  if (out.haveBtrD) out.btrd = response.mResult;
  if (options.writeBack) out.haveCpDD = ReadRecordFile(cpdd, &out.cpdd);
  std::istringstream lines(out.run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test that
    // does not scan the rest.
    if (line.rfind("message TLoC", 0) == 0) ++out.copyPhaseDone;
    if (line.rfind("message LgSt", 0) == 0) ++out.reportEntries;
    // The count was raised by the entry's 'LgSt' line, so it equals 1 only between the first and
    // the second entry. Later entries cannot change the sub-code; if the first has several 'LgES'
    // lines, the last one counts.
    if (line.rfind("message LgES", 0) == 0 && out.reportEntries == 1) out.trustSubCode = FieldValue(line, "value");
  }
  // The files go first because rmdir removes only an empty folder. A file that was never saved
  // merely makes its unlink fail, which is ignored.
  for (const std::string& path : {vib2, btrd, cpdd}) unlink(path.c_str());
  rmdir(folder.c_str());
  return out;
}

// Failures do not leave this function as exceptions: the text goes into problem, and whatever was
// read before the failure stays in the result. Check problem before comparing contents. The sector
// offset is used only for HFS Plus.
VolumeContents ReadContents(const std::string& image, bool classicHFS, uint64_t sectorOffset) {
  VolumeContents contents;
  try {
    if (classicHFS) {
      for (const std::string& path : HfsList(image)) {
        // The listing marks a folder with a trailing colon, the HFS path separator; other paths
        // are files.
        if (!path.empty() && path.back() == ':') {
          contents.folders.push_back(path);
        } else {
          contents.files[path] = HfsCat(image, path);
        }
      }
      return contents;
    }
    // The files' bytes are read by icat in one batch, in the order of the listing; the first
    // file icat cannot read ends the reading, as it would have one by one.
    std::vector<std::string> paths;
    // Runs parallel to paths: entry i of both, and of the reads that come back, belongs to the
    // same file, so they must be extended together.
    std::vector<uint64_t> inodes;
    for (const FlsEntry& entry : Fls(image, sectorOffset)) {
      if (entry.deleted || entry.path.empty() || entry.path[0] == '$') continue;
      if (entry.type == "d/d") {
        contents.folders.push_back(entry.path);
      } else if (entry.path == ".journal") {
        // A fixed text stands in for the journal's bytes, so a comparison still notices whether
        // the file exists but not what it contains.
        contents.files[entry.path] = "(journal)";
      } else {
        paths.push_back(entry.path);
        inodes.push_back(entry.inode);
      }
    }
    std::vector<IcatRead> reads = IcatMany(image, inodes, sectorOffset);
    for (size_t i = 0; i < reads.size(); ++i) {
      if (!reads[i].ok) throw std::runtime_error("icat failed: " + reads[i].error);
      contents.files[paths[i]] = std::move(reads[i].bytes);
    }
  } catch (const std::exception& e) {
    contents.problem = e.what();
  }
  return contents;
}

// byteOffset is where the header itself begins, not the volume: the main header of a volume at the
// start of an image is at 1024.
ImageHeader ReadImageHeader(const std::string& image, uint64_t byteOffset) {
  const std::string bytes = ReadImageBytes(image, byteOffset, 512);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  ImageHeader header;
  header.signature = LoadBE16(p);
  // The signature "BD" of classic HFS, whose attributes are 16 bits wide at offset 10. The
  // remaining fields do not apply and stay 0. Any other signature is read with the HFS Plus layout
  // below, so callers should check it.
  if (header.signature == 0x4244) {
    header.attributes = LoadBE16(p + 10);
    return header;
  }
  header.attributes = LoadBE32(p + 4);
  header.lastMounted = LoadBE32(p + 8);
  header.journalInfoBlock = LoadBE32(p + 12);
  header.checkedDate = LoadBE32(p + 28);
  return header;
}

// Two 512-byte sectors before the end: for an image of 10485760 bytes the header is read at
// 10484736. This fits a volume that reaches to the end of its image, which must hold at least 1024
// bytes.
ImageHeader ReadAlternateImageHeader(const std::string& image) {
  return ReadImageHeader(image, ImageSize(image) - 1024);
}

uint64_t ImageSize(const std::string& image) {
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + image);
  return uint64_t(st.st_size);
}

std::string ImageDigest(const std::string& image) {
  const CommandResult r = RunCommand({"sha256sum", image});
  if (r.exitCode != 0) throw std::runtime_error("sha256sum failed: " + r.err);
  // sha256sum prints 64 hex digits and then the file name; dropping the name lets digests of
  // differently named images compare equal.
  return r.out.substr(0, 64);
}

}  // namespace bwtest

// ---- a busy mount of a device ----

namespace bwtest {

BusyDeviceMount::BusyDeviceMount(const std::string& device, const std::string& mountPoint) : mMountPoint(mountPoint) {
  if (mkdir(mountPoint.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + mountPoint);
  mFuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (mFuse < 0) throw std::runtime_error(std::string("cannot open /dev/fuse: ") + strerror(errno));
  const std::string options =
      "fd=" + std::to_string(mFuse) + ",rootmode=40000,user_id=0,group_id=0,blksize=512";
  if (mount(("/dev/" + device).c_str(), mountPoint.c_str(), "fuseblk", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // close may change errno, so the reason for the failure is kept first.
    const int error = errno;
    close(mFuse);
    throw std::runtime_error(std::string("cannot mount fuseblk: ") + strerror(error));
  }
  // The thread has to run before the mount point is opened: that open sends requests to this file
  // system and would wait forever with nobody to answer them.
  mServer = std::thread([this] { Serve(); });
  mBusy = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (mBusy < 0) {
    const int error = errno;
    // A constructor that throws gets no destructor call, and destroying a thread that is still
    // joinable would end the program, so the cleanup is done here.
    Teardown();
    throw std::runtime_error(std::string("cannot open the mount point: ") + strerror(error));
  }
}

BusyDeviceMount::~BusyDeviceMount() { Teardown(); }

// Also serves a half-finished setup: each descriptor is tested and then reset to -1, and the
// thread is joined only if it was started. The open folder is closed first because it keeps the
// mount busy.
void BusyDeviceMount::Teardown() {
  if (mBusy >= 0) close(mBusy);
  mBusy = -1;
  // The server stops first and its device is closed, which ends the connection, so that the
  // unmount waits for nobody.
  mStop = true;
  if (mServer.joinable()) mServer.join();
  // Closed only after the join, since the thread polls and reads this descriptor.
  if (mFuse >= 0) close(mFuse);
  mFuse = -1;
  // Up to 50 tries 100 ms apart, so about five seconds before the lazy unmount below.
  for (int attempt = 0; attempt < 50 && Mounted(); ++attempt) {
    if (umount2(mMountPoint.c_str(), 0) == 0) break;
    usleep(100 * 1000);
  }
  if (Mounted()) umount2(mMountPoint.c_str(), MNT_DETACH);
  rmdir(mMountPoint.c_str());
}

// The root of a mounted file system has another device number than the folder above it. If either
// stat fails the answer is false.
bool BusyDeviceMount::Mounted() const {
  struct stat here {}, parent {};
  if (stat(mMountPoint.c_str(), &here) != 0 || stat((mMountPoint + "/..").c_str(), &parent) != 0) return false;
  return here.st_dev != parent.st_dev;
}

// error is a positive errno value, which the protocol wants negated. A failure carries no payload:
// ENOENT gives a header alone, with len 16 and error -2. Header and data go out in one writev
// because the FUSE device takes each write as one complete reply.
void BusyDeviceMount::Reply(uint64_t unique, int error, const void* data, size_t size) {
  fuse_out_header header{};
  header.len = uint32_t(sizeof header + (error == 0 ? size : 0));
  header.error = -error;
  header.unique = unique;
  iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), error == 0 ? size : 0}};
  if (writev(mFuse, parts, error == 0 && size ? 2 : 1) < 0) {
    // The kernel gave up on the request (interrupted): nothing to do.
  }
}

void BusyDeviceMount::Serve() {
  // A read from the FUSE device must have room for a whole request, and the kernel refuses a
  // buffer below its minimum.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 17));
  while (!mStop) {
    // The 100 ms limit lets the loop see mStop even when no request arrives, which bounds how long
    // Teardown waits in join.
    pollfd p{mFuse, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready <= 0) continue;
    const ssize_t n = read(mFuse, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    if (size_t(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    memcpy(&in, buffer.data(), sizeof in);
    const char* argument = buffer.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in request{};
        // The kernel's structure may be shorter or longer than the one compiled here; copying the
        // smaller size leaves absent fields at zero and never overruns.
        memcpy(&request, argument, std::min(sizeof request, size_t(n) - sizeof in));
        fuse_init_out reply{};
        reply.major = FUSE_KERNEL_VERSION;
        reply.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.max_readahead = request.max_readahead;
        reply.max_write = 4096;
        Reply(in.unique, 0, &reply, sizeof reply);
        break;
      }
      // The node is not looked at: since every lookup is answered with ENOENT, the root is the
      // only one the kernel knows.
      case FUSE_GETATTR: {
        fuse_attr_out reply{};
        reply.attr_valid = 1;
        reply.attr.ino = FUSE_ROOT_ID;
        reply.attr.mode = S_IFDIR | 0755;
        reply.attr.nlink = 2;
        Reply(in.unique, 0, &reply, sizeof reply);
        break;
      }
      case FUSE_OPENDIR: {
        fuse_open_out reply{};
        reply.fh = 1;
        Reply(in.unique, 0, &reply, sizeof reply);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out reply{};
        reply.st.bsize = 512;
        reply.st.frsize = 512;
        reply.st.namelen = 255;
        Reply(in.unique, 0, &reply, sizeof reply);
        break;
      }
      // Success without data is enough for these; for FUSE_READDIR it means the end of the folder,
      // so the root appears empty.
      case FUSE_READDIR:
      case FUSE_RELEASEDIR:
      case FUSE_RELEASE:
      case FUSE_FLUSH:
      case FUSE_ACCESS:
      case FUSE_FSYNCDIR:
      case FUSE_DESTROY: Reply(in.unique, 0, nullptr, 0); break;
      case FUSE_LOOKUP: Reply(in.unique, ENOENT, nullptr, 0); break;
      // The protocol expects no reply to a forget, and an interrupt needs none.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT: break;
      default: Reply(in.unique, ENOSYS, nullptr, 0); break;
    }
  }
}

}  // namespace bwtest

// ---- volumes and parallel runs ----

namespace bwtest {

namespace {

void DatedFile(const std::string& path, size_t size, int seed) {
  std::string bytes(size, '\0');
  // The i / 509 term shifts the pattern by one letter every 509 bytes, so blocks of a file do not
  // simply repeat. With seed 1 the text starts "dk".
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + size_t(seed) * 3 + i / 509) % 26);
  // The temporary stream is closed at the end of this statement, before the times are set; a later
  // flush would overwrite the modification time.
  std::ofstream(path, std::ios::binary) << bytes;
  const timespec when{1577836800 + seed * 60, 0};
  const timespec times[2] = {when, when};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

}  // namespace

std::string MakePopulatedImage(const std::string& folder, VolumeKind kind, uint64_t sizeBytes, unsigned blockSize,
                               int folders, int filesPerFolder, unsigned fragment, uint64_t fillBlocks) {
  const std::string root = folder + "/tree";
  // Fails if the tree already exists, so each image needs a folder of its own.
  if (mkdir(root.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + root);
  for (int f = 0; f < folders; ++f) {
    const std::string sub = root + "/folder " + std::to_string(f);
    if (mkdir(sub.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + sub);
    // The last term of the size keeps every file nonempty: file 3 of folder 2 has 4593 + 194 + 1 =
    // 4788 bytes. With ten files per folder its seed is 23, and no other file in the folders
    // shares it.
    for (int i = 0; i < filesPerFolder; ++i)
      DatedFile(sub + "/file " + std::to_string(i), size_t(i) * 1531 + size_t(f) * 97 + 1, f * filesPerFolder + i);
  }
  if (fillBlocks) DatedFile(root + "/filler", size_t(fillBlocks) * blockSize, 999);
  const std::string image = folder + "/populated.img";
  MakeVolume(image, {.kind = kind, .sizeBytes = sizeBytes, .blockSize = blockSize, .name = "Populated"});
  std::vector<std::string> args = {"populate", image, root};
  if (fragment) args.insert(args.end(), {"--fragment", std::to_string(fragment)});
  const CommandResult populate = RunHfsFixture(args);
  if (populate.exitCode != 0) throw std::runtime_error("populate failed: " + populate.err);
  return image;
}

// The free block count lies 48 bytes into the HFS Plus header, which starts 1024 bytes into the
// volume; the volume must begin at the image's first byte.
uint32_t ImageFreeBlocks(const std::string& image) {
  const std::string bytes = ReadImageBytes(image, 1024 + 48, 4);
  return LoadBE32(bytes.data());
}

// Each thread takes the next unclaimed index until none is left, so a slow function does not hold
// up the others. The functions must not throw: an exception leaving a thread ends the program. A
// width of 0 runs nothing.
void RunInParallel(const std::vector<std::function<void()>>& work, size_t width) {
  std::mutex lock;
  size_t next = 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(width, work.size()); ++t) {
    threads.emplace_back([&] {
      for (;;) {
        size_t mine;
        {
          // The lock covers only the claiming of an index and is released before the function
          // runs; otherwise the work would go one at a time.
          std::lock_guard<std::mutex> guard(lock);
          if (next >= work.size()) return;
          mine = next++;
        }
        work[mine]();
      }
    });
  }
  // The threads use next, lock and work by reference, so all must finish before this function
  // returns.
  for (auto& thread : threads) thread.join();
}

}  // namespace bwtest
