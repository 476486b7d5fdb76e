// The look-ups in the rebuilt catalog that the report renderer asks for while a session
// holds a rebuilt directory: 'FCaT' (a CNID's key and record), 'BthC' (the same followed by
// the path of its parent folder) and 'CtPP' (the CNID's own path). Paths are UTF-16 units in
// host order, the volume name first, each component followed by "/".
#include <cstring>
#include <new>
#include <string>

#include "RebuildProcessHandler.h"
#include "RebuiltDirectory.h"
#include "core/ByteOrder.h"
#include "core/CExceptionCodes.h"
#include "protocol/ServerStatusCodes.h"
#include "volume/CatalogLookup.h"

namespace {

// The parent ID sits at offset 2 of both key forms (HFS Plus: u16 length; HFS: u8 length,
// reserved byte).
constexpr size_t kKeyParentOffset = 2;
constexpr uint32_t kFirstUserCNID = 3;

MessageBytes PathBytes(const std::u16string& path) {
  MessageBytes bytes(path.size() * sizeof(char16_t));
  if (!path.empty()) memcpy(bytes.data(), path.data(), bytes.size());
  return bytes;
}

}  // namespace

std::optional<MessageBytes> RebuildProcessHandlerClass::GetCatalogRecord(uint32_t code, const MessageBytes& payload) {
  if (payload.size() != 4 || !mRebuiltPtr) return EncodeStatus(kRequestSizeErr);
  const uint32_t cnid = LoadU32(payload.data());
  if (cnid == 0) return EncodeStatus(kRequestSizeErr);
  try {
    RebuiltDirectory::WriteBackParts trees = mRebuiltPtr->ForWriteBack();
    const bool isHFSPlus = mRebuiltPtr->IsHFSPlus();
    if (code == kMsgCtPP) {
      std::u16string path;
      const StatusCode status = GetUnicodePathOfCNID(trees.catalog, trees.attributes, isHFSPlus, cnid,
                                                     mRebuiltPtr->DirLinkFolderID(), &path, nullptr);
      if (status != kNoErr) return EncodeStatus(status);
      return PathBytes(path);
    }
    CatalogRecordReply reply{};
    const StatusCode found = GetCatalogRecordByID(trees.catalog, isHFSPlus, cnid, reply.mKey, reply.mRecord, 0);
    if (found != kNoErr) return EncodeStatus(found);
    MessageBytes bytes = EncodeRecord(reply);
    if (bytes.size() != RecordTraits<CatalogRecordReply>::kLayout.size) return EncodeStatus(kReplyNotMadeErr);
    if (code == kMsgBthC) {
      const uint32_t parent = LoadU32(reply.mKey + kKeyParentOffset);
      if (parent == 0) return EncodeStatus(kRequestSizeErr);
      if (parent >= kFirstUserCNID) {
        std::u16string path;
        const StatusCode status = GetUnicodePathOfCNID(trees.catalog, trees.attributes, isHFSPlus, parent,
                                                       mRebuiltPtr->DirLinkFolderID(), &path, nullptr);
        if (status != kNoErr) return EncodeStatus(status);
        const MessageBytes pathBytes = PathBytes(path);
        bytes.insert(bytes.end(), pathBytes.begin(), pathBytes.end());
      }
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return EncodeStatus(kReplyNotMadeErr);
  } catch (const CExceptionCodes& e) {
    return EncodeStatus(e.mPrivateErrCode != 0 ? e.mPrivateErrCode : e.mOSErrCode);
  }
}
