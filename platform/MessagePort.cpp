// Message ports over Unix-domain stream sockets: the local port's listener and connections,
// the remote port's sends and reply waits, the frame format and the peer checks.
#include "MessagePort.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <new>
#include <set>

#include "RunLoopClock.h"
#include "ToolRunner.h"

namespace {

// Frame: message id, kind, sequence and data length (u32 each, host order), then the data.
constexpr size_t kFrameHeaderSize = 16;
constexpr uint32_t kKindRequest = 1;
constexpr uint32_t kKindReply = 2;
constexpr uint32_t kKindOneWay = 3;
// How long a local port may take to write a reply before it drops the connection.
constexpr double kReplyWriteTimeout = 10.0;
constexpr size_t kMaxPortNameLength = 64;
// The mode a send turns the run loop in while it waits for room in the socket.
constexpr char kSendWaitMode[] = "MessagePortSendWait";
// Reading: bytes per receive call, and at most per turn of a connection.
constexpr size_t kReadChunk = 65536;
// The least room an input buffer grows to.
constexpr size_t kLeastInputRoom = 4096;
constexpr size_t kMaxReadPerTurn = size_t(4) << 20;
// Bytes already taken off the front of an input buffer are dropped once they are this many
// and at least half of it.
constexpr size_t kCompactThreshold = 65536;

uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void StoreU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Messages may carry secrets (a disk image's password): every copy the port makes of what it
// receives or sends is cleared before its memory is given back.
void ClearBytes(MessageBytes* bytes) { ClearSecretBytes(bytes->data(), bytes->size()); }

struct Frame {
  Frame() = default;
  Frame(Frame&&) = default;
  Frame& operator=(Frame&& other) {
    ClearBytes(&data);
    messageID = other.messageID;
    kind = other.kind;
    sequence = other.sequence;
    data = std::move(other.data);
    return *this;
  }
  ~Frame() { ClearBytes(&data); }

  uint32_t messageID = 0;
  uint32_t kind = 0;
  uint32_t sequence = 0;
  MessageBytes data;
};

// What a connection has read and not yet taken as frames, with the bytes before `Offset()`
// taken already. It grows by allocating a new block, copying and clearing the old one before
// freeing it, and clears every byte it stops holding, so no byte received stays behind in
// memory it no longer uses.
class InputBuffer {
 public:
  InputBuffer() = default;
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { Release(); }

  const uint8_t* Data() const { return mData; }
  size_t Size() const { return mSize; }
  size_t Capacity() const { return mCapacity; }

  // Room for `bytes` in all; false without memory.
  bool Reserve(size_t bytes) {
    if (bytes <= mCapacity) return true;
    uint8_t* grown = new (std::nothrow) uint8_t[bytes];
    if (!grown) return false;
    const size_t size = mSize;
    if (size) memcpy(grown, mData, size);
    Release();
    mData = grown;
    mSize = mWritten = size;
    mCapacity = bytes;
    return true;
  }

  // The free room after the bytes held, made at least `bytes` long; null without memory.
  uint8_t* RoomFor(size_t bytes) {
    if (mCapacity - mSize < bytes &&
        !Reserve(std::max({mSize + bytes, mCapacity * 2, kLeastInputRoom})))
      return nullptr;
    return mData + mSize;
  }
  void Grew(size_t bytes) {
    mSize += bytes;
    mWritten = std::max(mWritten, mSize);
  }

  // Clears the `length` bytes at `offset` (a frame taken out of them).
  void ClearRange(size_t offset, size_t length) { ClearSecretBytes(mData + offset, length); }

  // Drops the first `count` bytes, moving the rest to the front and clearing the bytes past
  // the new end.
  void DropFront(size_t count) {
    if (count == 0) return;
    if (count < mSize) memmove(mData, mData + count, mSize - count);
    const size_t kept = mSize - count;
    ClearSecretBytes(mData + kept, mSize - kept);
    mSize = kept;
  }
  void Clear() { DropFront(mSize); }

  // For tests: whether `bytes` occurs anywhere in the room this buffer has written to, in use
  // or not any more (the room past it holds only what the allocator left there).
  bool RoomHolds(const MessageBytes& bytes) const {
    if (bytes.empty() || !mData) return false;
    return std::search(mData, mData + mWritten, bytes.begin(), bytes.end()) != mData + mWritten;
  }

 private:
  void Release() {
    if (mData) ClearSecretBytes(mData, mCapacity);
    delete[] mData;
    mData = nullptr;
    mSize = mCapacity = mWritten = 0;
  }

  uint8_t* mData = nullptr;
  size_t mSize = 0;
  size_t mCapacity = 0;
  size_t mWritten = 0;  // how far into the block bytes were ever put
};

bool IsValidPortName(const char* name) {
  if (!name || name[0] == '\0' || name[0] == '.') return false;
  size_t n = strlen(name);
  if (n > kMaxPortNameLength) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool MakeSocketAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool ReadPeer(int fd, MessagePortPeer* peer) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

MessageBytes BuildFrame(uint32_t messageID, uint32_t kind, uint32_t sequence, const MessageBytes* data) {
  size_t length = data ? data->size() : 0;
  MessageBytes frame(kFrameHeaderSize + length);
  StoreU32(&frame[0], messageID);
  StoreU32(&frame[4], kind);
  StoreU32(&frame[8], sequence);
  StoreU32(&frame[12], static_cast<uint32_t>(length));
  if (length) memcpy(&frame[kFrameHeaderSize], data->data(), length);
  return frame;
}

// The socket of a send that waits for room.
class WritableSource final : public RunLoopSource {
 public:
  explicit WritableSource(int fd) : mFd(fd) {}
  int Descriptor() const override { return mFd; }
  short Events() const override { return POLLOUT; }
  void Perform(short) override {}

 private:
  int mFd;
};

// Writes all of `bytes`, waiting for room up to `timeout` seconds; `usable` tells after
// each wait whether fd still belongs to the connection. 0, or the send status.
int32_t WriteAll(int fd, const MessageBytes& bytes, double timeout, const std::function<bool()>& usable) {
  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + std::max(timeout, 0.0);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      double left = deadline - clock.Now();
      if (left <= 0) return kMessagePortSendTimeout;
      // Signals and process watches are served meanwhile: a process that is told to end
      // must not sit in a send its peer never takes.
      RunLoop& runLoop = RunLoop::Current();
      auto writable = std::make_shared<WritableSource>(fd);
      runLoop.AddSource(writable, kSendWaitMode);
      RunLoopRunResult result = runLoop.RunInMode(kSendWaitMode, left, true);
      runLoop.RemoveSource(writable, kSendWaitMode);
      if (result == kRunLoopRunStopped) {
        // The stop was meant for the work this send is part of.
        runLoop.Stop();
        return kMessagePortSendAbandoned;
      }
      if (!usable()) return kMessagePortIsInvalid;
      continue;
    }
    return kMessagePortIsInvalid;
  }
  return kMessagePortSuccess;
}

// Reads what is available without blocking, at most `limit` bytes, straight into the
// buffer's room. False when the other end closed or failed, or without memory.
bool ReadAvailable(int fd, InputBuffer* buffer, size_t limit) {
  size_t total = 0;
  while (total < limit) {
    const size_t want = std::min(limit - total, kReadChunk);
    uint8_t* room = buffer->RoomFor(want);
    if (!room) return false;
    ssize_t n = recv(fd, room, want, MSG_DONTWAIT);
    if (n > 0) {
      buffer->Grew(static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

enum class ParseResult { kNeedMore, kFrame, kBad };

// The whole size (header and data) of the frame at `offset`: 0 while its header is not all
// there, SIZE_MAX for a header no frame may have.
size_t NextFrameSize(const InputBuffer& buffer, size_t offset) {
  if (buffer.Size() - offset < kFrameHeaderSize) return 0;
  const uint8_t* header = buffer.Data() + offset;
  uint32_t kind = LoadU32(header + 4);
  uint32_t length = LoadU32(header + 12);
  if (kind != kKindRequest && kind != kKindReply && kind != kKindOneWay) return SIZE_MAX;
  if (length > kMessagePortMaxMessageSize) return SIZE_MAX;
  return kFrameHeaderSize + length;
}

// Takes the whole frame at *offset, moving the offset past it and clearing its bytes in the
// buffer. Frames are taken by offset, not cut off the front of the buffer, so that taking
// them costs time in proportion to the bytes received.
ParseResult TakeFrame(InputBuffer* buffer, size_t* offset, Frame* frame) {
  size_t size = NextFrameSize(*buffer, *offset);
  if (size == SIZE_MAX) return ParseResult::kBad;
  if (size == 0 || buffer->Size() - *offset < size) return ParseResult::kNeedMore;
  const uint8_t* header = buffer->Data() + *offset;
  frame->messageID = LoadU32(header);
  frame->kind = LoadU32(header + 4);
  frame->sequence = LoadU32(header + 8);
  ClearBytes(&frame->data);
  frame->data.assign(header + kFrameHeaderSize, header + size);
  buffer->ClearRange(*offset, size);
  *offset += size;
  return ParseResult::kFrame;
}

// Drops the bytes before the offset once they are many and at least half of the buffer; each
// byte is moved at most once for every byte taken before it.
void CompactInput(InputBuffer* buffer, size_t* offset) {
  if (*offset == buffer->Size()) {
    buffer->Clear();
    *offset = 0;
  } else if (*offset >= kCompactThreshold && *offset * 2 >= buffer->Size()) {
    buffer->DropFront(*offset);
    *offset = 0;
  }
}

// Where a local port's socket is: a whole path, or a name in a folder held by descriptor,
// reached by path through the descriptor's entry in /proc so that no part of the folder's
// own path is looked up again.
struct SocketPlace {
  int folderFd = -1;  // owned by the place when not -1
  std::string name;
  std::string path;

  int Stat(struct stat* st) const {
    return folderFd >= 0 ? fstatat(folderFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) : lstat(path.c_str(), st);
  }
  void Unlink() const {
    if (folderFd >= 0) unlinkat(folderFd, name.c_str(), 0);
    else unlink(path.c_str());
  }
  void Close() {
    if (folderFd >= 0) close(folderFd);
    folderFd = -1;
  }
};

// A place in `folder` for `name`; false when the descriptor cannot be kept.
bool PlaceInFolder(int folder, const char* name, SocketPlace* place) {
  if (folder < 0) return false;
  place->folderFd = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (place->folderFd < 0) return false;
  place->name = name;
  place->path = "/proc/self/fd/" + std::to_string(place->folderFd) + "/" + name;
  return true;
}

bool EnsureRuntimeFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ConnectionSource;
class ListenerSource;
class ReplySource;

}  // namespace

class MessagePort : public std::enable_shared_from_this<MessagePort> {
 public:
  ~MessagePort() { Invalidate(); }
  void Invalidate();
  bool CheckPeer(const MessagePortPeer& peer) const { return mPeerCheck && mPeerCheck(peer); }

  std::string mName;
  bool mIsLocal = false;
  bool mValid = true;
  MessagePortPeerCheck mPeerCheck;

  // Local port.
  MessagePortCallBack mCallBack;
  MessagePortNestingCheck mNestingCheck;
  // Callbacks of this port running, counting those nested in one another.
  int mHandling = 0;
  // Messages kept until the running callback has returned, over all connections.
  size_t mWaiting = 0;
  // Input held over all connections (kMessagePortMaxInputSize).
  size_t mHeldInput = 0;
  int mListenFd = -1;
  SocketPlace mSocketPlace;
  dev_t mSocketDevice = 0;
  ino_t mSocketInode = 0;
  RunLoop* mRunLoop = nullptr;
  std::string mMode;
  std::shared_ptr<ListenerSource> mListener;
  std::vector<std::shared_ptr<ConnectionSource>> mConnections;

  // Remote port.
  int mFd = -1;
  MessagePortPeer mPeer;
  uint32_t mNextSequence = 1;
  InputBuffer mInput;
  size_t mInputOffset = 0;
  std::set<uint32_t> mAwaited;
  std::map<uint32_t, MessageBytes> mReplies;
  std::shared_ptr<ReplySource> mReplySource;

  void ReadReplies();
  void DropConnection(const std::shared_ptr<ConnectionSource>& connection);
};

namespace {

// One accepted connection of a local port: buffers what arrives and hands the messages to
// the port's callback one per turn. A message that arrives while the port's callback is
// running (it turned the run loop) is handled nested inside it, or kept, in order, until
// that callback has returned, as the port's nesting check says. What the connection holds
// counts towards the port's input bound.
class ConnectionSource final : public RunLoopSource, public std::enable_shared_from_this<ConnectionSource> {
 public:
  ConnectionSource(int fd, const MessagePortPeer& peer, const std::shared_ptr<MessagePort>& port)
      : mFd(fd), mPeer(peer), mPort(port) {}
  ~ConnectionSource() override { CloseDescriptor(); }

  int Descriptor() const override { return mEndOfInput || !CanRead() ? -1 : mFd; }
  bool IsSignalled() const override {
    if (mFd < 0) return false;
    if (!mFrames.empty()) return true;
    if (!mWaiting.empty()) return PortIsIdle();
    return mEndOfInput;
  }

  void Perform(short revents) override {
    if (mFd < 0) return;
    if (mFrames.empty() && !mEndOfInput && (revents & (POLLIN | POLLHUP | POLLERR)))
      if (!ReadInput()) return;
    // Kept messages go first, in order, once nothing of the port runs any more.
    if (!mWaiting.empty() && PortIsIdle()) {
      Frame frame = TakeFront(&mWaiting);
      Dispatch(frame);
      return;
    }
    while (!mFrames.empty()) {
      Frame frame = TakeFront(&mFrames);
      std::shared_ptr<MessagePort> port = mPort.lock();
      if (port && port->mHandling > 0 && port->mNestingCheck &&
          port->mNestingCheck(frame.messageID, port->mWaiting) == MessagePortNesting::kWait) {
        mQueuedBytes += kFrameHeaderSize + frame.data.size();
        mWaiting.push_back(std::move(frame));
        ++port->mWaiting;
        UpdateHeldInput();
        continue;
      }
      Dispatch(frame);
      return;
    }
    if (mEndOfInput && mWaiting.empty()) Close();
  }

  void Close() {
    std::shared_ptr<MessagePort> port = mPort.lock();
    CloseDescriptor();
    if (port) port->mWaiting -= mWaiting.size();
    mFrames.clear();
    mWaiting.clear();
    mInput.Clear();
    mInputOffset = 0;
    mNextFrameSize = 0;
    mQueuedBytes = 0;
    UpdateHeldInput();
    if (port) port->DropConnection(shared_from_this());
  }

  void CloseDescriptor() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
  }

 private:
  bool PortIsIdle() const {
    std::shared_ptr<MessagePort> port = mPort.lock();
    return port && port->mHandling == 0;
  }

  Frame TakeFront(std::deque<Frame>* frames) {
    Frame frame = std::move(frames->front());
    frames->pop_front();
    mQueuedBytes -= kFrameHeaderSize + frame.data.size();
    if (frames == &mWaiting) {
      if (std::shared_ptr<MessagePort> port = mPort.lock()) --port->mWaiting;
    }
    UpdateHeldInput();
    return frame;
  }

  // What this connection holds of the port's input: the bytes read and not yet taken, or
  // the whole of the frame being received once its header is there, and the frames taken
  // but not yet handled.
  size_t HeldInput() const { return std::max(mInput.Size() - mInputOffset, mNextFrameSize) + mQueuedBytes; }

  void UpdateHeldInput() {
    size_t held = HeldInput();
    if (std::shared_ptr<MessagePort> port = mPort.lock()) port->mHeldInput = port->mHeldInput - mCounted + held;
    mCounted = held;
  }

  // How many bytes may be read now: the rest of the frame being received (already counted
  // whole) and what the port's bound leaves.
  size_t ReadAllowance() const {
    std::shared_ptr<MessagePort> port = mPort.lock();
    if (!port) return 0;
    size_t unread = mInput.Size() - mInputOffset;
    size_t restOfFrame = mNextFrameSize > unread ? mNextFrameSize - unread : 0;
    size_t room = port->mHeldInput < kMessagePortMaxInputSize ? kMessagePortMaxInputSize - port->mHeldInput : 0;
    return restOfFrame + room;
  }
  bool CanRead() const { return mFd >= 0 && ReadAllowance() > 0; }

  // Reads what the bound allows and takes the whole frames. False when the connection was
  // closed (a bad frame, or a frame that does not fit in the port's bound).
  bool ReadInput() {
    size_t allowance = std::min(ReadAllowance(), kMaxReadPerTurn);
    if (allowance == 0) return true;
    if (!ReadAvailable(mFd, &mInput, allowance)) mEndOfInput = true;
    for (;;) {
      size_t size = NextFrameSize(mInput, mInputOffset);
      if (size == SIZE_MAX) {
        Close();
        return false;
      }
      if (size != 0 && size != mNextFrameSize) {
        // The frame's length is known: it is counted whole from now on, and held only when
        // the port has room for all of it.
        mNextFrameSize = size;
        UpdateHeldInput();
        std::shared_ptr<MessagePort> port = mPort.lock();
        if (port && port->mHeldInput > kMessagePortMaxInputSize) {
          Close();
          return false;
        }
        if (mInput.Capacity() < mInputOffset + size) {
          mInput.DropFront(mInputOffset);
          mInputOffset = 0;
          if (!mInput.Reserve(size)) {
            Close();
            return false;
          }
        }
      }
      Frame frame;
      if (TakeFrame(&mInput, &mInputOffset, &frame) != ParseResult::kFrame) break;
      mNextFrameSize = 0;
      if (frame.kind == kKindReply) {
        Close();
        return false;
      }
      mQueuedBytes += kFrameHeaderSize + frame.data.size();
      mFrames.push_back(std::move(frame));
    }
    CompactInput(&mInput, &mInputOffset);
    UpdateHeldInput();
    return true;
  }

  // The frame's data is cleared when the frame goes, after the callback and the reply.
  void Dispatch(const Frame& frame) {
    std::shared_ptr<MessagePort> port = mPort.lock();
    if (!port || !port->mValid || !port->CheckPeer(mPeer)) {
      Close();
      return;
    }
    std::optional<MessageBytes> reply;
    if (port->mCallBack) {
      // Counted down on every way out, a callback that throws included.
      struct HandlingScope {
        int& handling;
        explicit HandlingScope(int& h) : handling(h) { ++handling; }
        ~HandlingScope() { --handling; }
      } scope(port->mHandling);
      reply = port->mCallBack(port, frame.messageID, frame.data);
    }
    if (frame.kind != kKindRequest || mFd < 0) return;
    const MessageBytes* replyData = reply ? &*reply : nullptr;
    if (replyData && replyData->size() > kMessagePortMaxMessageSize) replyData = nullptr;
    const int fd = mFd;
    MessageBytes out = BuildFrame(frame.messageID, kKindReply, frame.sequence, replyData);
    if (reply) ClearBytes(&*reply);
    const int32_t written = WriteAll(fd, out, kReplyWriteTimeout, [this, fd] { return mFd == fd; });
    ClearBytes(&out);
    if (written != kMessagePortSuccess && mFd == fd) Close();
  }

 public:
  // For tests: whether `bytes` lies in this connection's input room or its kept messages.
  bool Holds(const MessageBytes& bytes) const {
    if (mInput.RoomHolds(bytes)) return true;
    for (const std::deque<Frame>* frames : {&mFrames, &mWaiting})
      for (const Frame& f : *frames)
        if (std::search(f.data.begin(), f.data.end(), bytes.begin(), bytes.end()) != f.data.end()) return true;
    return false;
  }

 private:

  int mFd;
  MessagePortPeer mPeer;
  std::weak_ptr<MessagePort> mPort;
  InputBuffer mInput;
  size_t mInputOffset = 0;
  // The whole size of the frame at mInputOffset once its header is there, else 0.
  size_t mNextFrameSize = 0;
  std::deque<Frame> mFrames;
  std::deque<Frame> mWaiting;
  size_t mQueuedBytes = 0;
  // What this connection last added to the port's mHeldInput.
  size_t mCounted = 0;
  bool mEndOfInput = false;
};

// The listening socket of a local port: accepts connections and keeps those whose peer
// passes the port's check.
class ListenerSource final : public RunLoopSource {
 public:
  explicit ListenerSource(const std::shared_ptr<MessagePort>& port) : mPort(port) {}
  int Descriptor() const override {
    std::shared_ptr<MessagePort> port = mPort.lock();
    return port ? port->mListenFd : -1;
  }
  void Perform(short) override {
    std::shared_ptr<MessagePort> port = mPort.lock();
    if (!port || port->mListenFd < 0) return;
    for (int i = 0; i < 16; ++i) {
      int fd = accept4(port->mListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      MessagePortPeer peer;
      if (!ReadPeer(fd, &peer) || !port->CheckPeer(peer)) {
        close(fd);
        continue;
      }
      auto connection = std::make_shared<ConnectionSource>(fd, peer, port);
      port->mConnections.push_back(connection);
      if (port->mRunLoop) port->mRunLoop->AddSource(connection, port->mMode.c_str());
    }
  }

 private:
  std::weak_ptr<MessagePort> mPort;
};

// The socket of a remote port while a request waits for its reply on the run loop.
class ReplySource final : public RunLoopSource {
 public:
  explicit ReplySource(MessagePort* port) : mPort(port) {}
  int Descriptor() const override { return mPort->mFd; }
  void Perform(short) override { mPort->ReadReplies(); }

 private:
  MessagePort* mPort;
};

}  // namespace

void MessagePort::Invalidate() {
  mValid = false;
  if (mIsLocal) {
    if (mRunLoop && mListener) mRunLoop->RemoveSource(mListener, mMode.c_str());
    std::vector<std::shared_ptr<ConnectionSource>> connections;
    connections.swap(mConnections);
    for (auto& c : connections) {
      if (mRunLoop) mRunLoop->RemoveSource(c, mMode.c_str());
      c->CloseDescriptor();
    }
    if (mListenFd >= 0) {
      // Remove the socket only when it is still the one this port made.
      struct stat st {};
      if (!mSocketPlace.path.empty() && mSocketPlace.Stat(&st) == 0 && st.st_dev == mSocketDevice &&
          st.st_ino == mSocketInode)
        mSocketPlace.Unlink();
      close(mListenFd);
      mListenFd = -1;
    }
    mSocketPlace.Close();
  } else if (mFd >= 0) {
    close(mFd);
    mFd = -1;
    mInput.Clear();
    mInputOffset = 0;
    for (auto& [sequence, reply] : mReplies) ClearBytes(&reply);
  }
}

void MessagePort::DropConnection(const std::shared_ptr<ConnectionSource>& connection) {
  if (mRunLoop) mRunLoop->RemoveSource(connection, mMode.c_str());
  mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), connection), mConnections.end());
}

void MessagePort::ReadReplies() {
  if (mFd < 0) return;
  bool open = ReadAvailable(mFd, &mInput, kMaxReadPerTurn);
  for (;;) {
    Frame frame;
    ParseResult r = TakeFrame(&mInput, &mInputOffset, &frame);
    if (r == ParseResult::kNeedMore) break;
    if (r == ParseResult::kBad || frame.kind != kKindReply) {
      open = false;
      break;
    }
    // A reply nobody waits for any more (its request timed out) is dropped.
    if (mAwaited.count(frame.sequence)) mReplies[frame.sequence] = std::move(frame.data);
  }
  CompactInput(&mInput, &mInputOffset);
  if (!open) Invalidate();
}

std::string MessagePortRuntimeFolderOf(uid_t uid) {
  const char* folder = getenv(kMessagePortRuntimeFolderVariable);
  if (folder && folder[0] != '\0') return folder;
  if (uid == 0) return "/run/brindlewick";
  return "/run/user/" + std::to_string(uid) + "/brindlewick";
}

std::string MessagePortRuntimeFolder() { return MessagePortRuntimeFolderOf(geteuid()); }

namespace {

// Binds a listening socket at `place`, owned by `owner` when given, mode 0600.
MessagePortRef CreateLocalAt(SocketPlace place, const char* name, MessagePortCallBack callBack,
                             MessagePortPeerCheck peerCheck, bool* nameTaken, const MessagePortFolder* owner) {
  sockaddr_un address;
  if (!MakeSocketAddress(place.path, &address)) {
    place.Close();
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    place.Close();
    return nullptr;
  }
  auto fail = [&]() -> MessagePortRef {
    close(fd);
    place.Close();
    return nullptr;
  };
  auto bindOwnerOnly = [&]() {
    mode_t old = umask(0177);
    int r = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    return r;
  };
  if (bindOwnerOnly() != 0) {
    if (errno != EADDRINUSE) return fail();
    // Someone's socket is there: a live port owns the name, or a dead process left it.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    int probeErrno = errno;
    if (probe >= 0) close(probe);
    struct stat st {};
    if (live || probeErrno != ECONNREFUSED || place.Stat(&st) != 0 || !S_ISSOCK(st.st_mode)) {
      if (nameTaken) *nameTaken = true;
      return fail();
    }
    place.Unlink();
    if (bindOwnerOnly() != 0) return fail();
  }
  struct stat st {};
  bool placed;
  if (owner) {
    // The entry is changed only as itself, never through a link put in its place.
    placed = fchownat(place.folderFd, place.name.c_str(), owner->owner, owner->group, AT_SYMLINK_NOFOLLOW) == 0 &&
             place.Stat(&st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == owner->owner &&
             (st.st_mode & 07777) == 0600;
  } else {
    chmod(place.path.c_str(), 0600);
    placed = place.Stat(&st) == 0;
  }
  if (!placed || listen(fd, 16) != 0) {
    if (place.Stat(&st) == 0 && S_ISSOCK(st.st_mode)) place.Unlink();
    return fail();
  }

  auto port = std::make_shared<MessagePort>();
  port->mName = name;
  port->mIsLocal = true;
  port->mPeerCheck = std::move(peerCheck);
  port->mCallBack = std::move(callBack);
  port->mListenFd = fd;
  port->mSocketDevice = st.st_dev;
  port->mSocketInode = st.st_ino;
  port->mSocketPlace = std::move(place);
  port->mListener = std::make_shared<ListenerSource>(port);
  return port;
}

MessagePortRef CreateRemoteAt(const std::string& path, const char* name, MessagePortPeerCheck peerCheck) {
  sockaddr_un address;
  if (!MakeSocketAddress(path, &address)) return nullptr;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  MessagePortPeer peer;
  if (r != 0 || !ReadPeer(fd, &peer) || !peerCheck || !peerCheck(peer)) {
    close(fd);
    return nullptr;
  }
  auto port = std::make_shared<MessagePort>();
  port->mName = name;
  port->mPeerCheck = std::move(peerCheck);
  port->mFd = fd;
  port->mPeer = peer;
  port->mReplySource = std::make_shared<ReplySource>(port.get());
  return port;
}

}  // namespace

MessagePortRef MessagePortCreateLocal(const char* name, MessagePortCallBack callBack, MessagePortPeerCheck peerCheck,
                                      bool* nameTaken) {
  if (nameTaken) *nameTaken = false;
  if (!IsValidPortName(name)) return nullptr;
  std::string folder = MessagePortRuntimeFolder();
  if (!EnsureRuntimeFolder(folder)) return nullptr;
  SocketPlace place;
  place.name = name;
  place.path = folder + "/" + name;
  return CreateLocalAt(std::move(place), name, std::move(callBack), std::move(peerCheck), nameTaken, nullptr);
}

MessagePortRef MessagePortCreateLocalIn(const MessagePortFolder& folder, const char* name,
                                        MessagePortCallBack callBack, MessagePortPeerCheck peerCheck,
                                        bool* nameTaken) {
  if (nameTaken) *nameTaken = false;
  if (!IsValidPortName(name)) return nullptr;
  SocketPlace place;
  if (!PlaceInFolder(folder.fd, name, &place)) return nullptr;
  return CreateLocalAt(std::move(place), name, std::move(callBack), std::move(peerCheck), nameTaken, &folder);
}

MessagePortRef MessagePortCreateRemote(const char* name, MessagePortPeerCheck peerCheck) {
  if (!IsValidPortName(name)) return nullptr;
  return CreateRemoteAt(MessagePortRuntimeFolder() + "/" + name, name, std::move(peerCheck));
}

MessagePortRef MessagePortCreateRemoteIn(const MessagePortFolder& folder, const char* name,
                                         MessagePortPeerCheck peerCheck) {
  if (!IsValidPortName(name) || folder.fd < 0) return nullptr;
  return CreateRemoteAt("/proc/self/fd/" + std::to_string(folder.fd) + "/" + name, name, std::move(peerCheck));
}

void MessagePortSetNestingCheck(const MessagePortRef& port, MessagePortNestingCheck check) {
  if (port && port->mIsLocal) port->mNestingCheck = std::move(check);
}

void MessagePortScheduleWithRunLoop(const MessagePortRef& port, RunLoop& runLoop, const char* mode) {
  if (!port || !port->mIsLocal || !port->mValid || !mode) return;
  if (port->mRunLoop && port->mListener) port->mRunLoop->RemoveSource(port->mListener, port->mMode.c_str());
  port->mRunLoop = &runLoop;
  port->mMode = mode;
  runLoop.AddSource(port->mListener, mode);
  for (auto& c : port->mConnections) runLoop.AddSource(c, mode);
}

int32_t MessagePortSendRequest(const MessagePortRef& remote, uint32_t messageID, const MessageBytes* data,
                               double sendTimeout, double receiveTimeout, const char* replyMode,
                               MessageBytes* returnData) {
  if (returnData) returnData->clear();
  if (!remote || remote->mIsLocal) return kMessagePortTransportError;
  if (!MessagePortIsValid(remote)) return kMessagePortIsInvalid;
  if (data && data->size() > kMessagePortMaxMessageSize) return kMessagePortTransportError;

  const bool wantsReply = replyMode != nullptr;
  const uint32_t sequence = remote->mNextSequence++;
  if (remote->mNextSequence == 0) remote->mNextSequence = 1;
  // Kept alive through the waits, whatever the run loop does meanwhile.
  std::shared_ptr<MessagePort> keep = remote;
  const int fd = remote->mFd;
  MessageBytes frame = BuildFrame(messageID, wantsReply ? kKindRequest : kKindOneWay, sequence, data);
  int32_t status =
      WriteAll(fd, frame, sendTimeout, [&keep, fd] { return keep->mValid && keep->mFd == fd; });
  ClearBytes(&frame);
  if (status != kMessagePortSuccess) {
    // A frame cut off half-way would garble every later one: the port is done.
    remote->Invalidate();
    return status;
  }
  if (!wantsReply) return kMessagePortSuccess;

  RunLoopClock& clock = CurrentRunLoopClock();
  const double deadline = clock.Now() + std::max(receiveTimeout, 0.0);
  remote->mAwaited.insert(sequence);
  RunLoop& runLoop = RunLoop::Current();
  std::shared_ptr<RunLoopSource> source = remote->mReplySource;
  const bool added = !runLoop.ContainsSource(source, replyMode);
  if (added) runLoop.AddSource(source, replyMode);

  status = kMessagePortReceiveTimeout;
  for (;;) {
    auto found = remote->mReplies.find(sequence);
    if (found != remote->mReplies.end()) {
      if (returnData) *returnData = std::move(found->second);
      remote->mReplies.erase(found);
      status = kMessagePortSuccess;
      break;
    }
    if (!remote->mValid) {
      status = kMessagePortBecameInvalidError;
      break;
    }
    double left = deadline - clock.Now();
    if (left <= 0) break;
    runLoop.RunInMode(replyMode, left, true);
  }
  if (added) runLoop.RemoveSource(source, replyMode);
  remote->mAwaited.erase(sequence);
  if (auto late = remote->mReplies.find(sequence); late != remote->mReplies.end()) {
    ClearBytes(&late->second);
    remote->mReplies.erase(late);
  }
  return status;
}

bool MessagePortIsValid(const MessagePortRef& port) {
  if (!port || !port->mValid) return false;
  if (port->mIsLocal) return true;
  pollfd p{port->mFd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0) {
    if (p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) {
      port->Invalidate();
      return false;
    }
    if (p.revents & POLLIN) port->ReadReplies();
  }
  return port->mValid;
}

void MessagePortInvalidate(const MessagePortRef& port) {
  if (port) port->Invalidate();
}

MessagePortPeer MessagePortGetPeer(const MessagePortRef& port) { return port ? port->mPeer : MessagePortPeer{}; }

bool MessagePortBuffersHold(const MessagePortRef& port, const MessageBytes& bytes) {
  if (!port || bytes.empty()) return false;
  if (port->mInput.RoomHolds(bytes)) return true;
  for (const auto& connection : port->mConnections)
    if (connection->Holds(bytes)) return true;
  return false;
}
