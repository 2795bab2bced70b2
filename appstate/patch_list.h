// What one answer of the service carries for a collection: the patch name,
// whether more patches follow, the patches, and the snapshot when one was
// asked for. ParsePatchList reads it from the answer node and fetches the
// blobs kept on the media servers through the given downloader.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary/node.h"
#include "proto/WAServerSync.pb.h"
#include "util/context.h"
#include "util/result.h"

namespace appstate {

// The collections, in the order used when all of them are fetched.
inline constexpr const char* kAllPatchNames[] = {"critical_block", "critical_unblock_low",
                                                 "regular_high", "regular", "regular_low"};

struct PatchList {
  std::string Name;
  bool HasMorePatches = false;
  std::vector<WAServerSync::SyncdPatch> Patches;
  std::shared_ptr<const WAServerSync::SyncdSnapshot> Snapshot;  // null: none
};

// Downloads and decrypts a blob on the media servers.
using BlobDownloader = std::function<util::Result<std::vector<uint8_t>>(
    const util::Context&, const WAServerSync::ExternalBlobReference&)>;

struct ParsedPatchList {
  PatchList list;
  // The answer's attribute errors ("name" missing, a bad "has_more_patches"),
  // reported together with what could be read.
  util::Error attrErrors;
};

// Reads the "sync" > "collection" element of a "w:sync:app:state" answer.
util::Result<ParsedPatchList> ParsePatchList(const util::Context& ctx, const binary::Node& node,
                                             const BlobDownloader& download);

}  // namespace appstate
