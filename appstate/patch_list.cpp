/*
 * Turns the answer node of one collection into a PatchList, parsing the protobuf bytes held in its
 * children and passing blob references to the caller's downloader. The snapshot is read before the
 * patches, and the first parse or download failure ends the work with an error and no partial
 * list. Problems with the attributes do not stop it: they come back beside the list, so a caller
 * has to look at both.
 */
#include "appstate/patch_list.h"

#include "binary/attr_utility.h"
#include "util/format.h"

namespace appstate {
namespace {

const util::Error& ErrInvalidProto() {
  static const util::Error err = util::Error::New("proto: cannot parse invalid wire-format data");
  return err;
}

template <class Message>
util::Error Parse(std::span<const uint8_t> data, Message& out) {
  // ParseFromArray takes an int length, so a larger buffer is turned away before the cast could
  // change its size.
  if (data.size() > static_cast<size_t>(INT32_MAX) ||
      !out.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return ErrInvalidProto();
  }
  return {};
}

// The first child with the tag, without copying it.
const binary::Node* Child(const binary::Node& node, std::string_view tag) {
  // The result points into the node's own children, so it is valid only while that node lives
  // unchanged; nullptr means that no child has the tag.
  for (const binary::Node& c : node.GetChildren()) {
    if (c.Tag == tag) return &c;
  }
  return nullptr;
}

const util::Error& ErrEmptyDownload() {
  static const util::Error err = util::Error::New("didn't get any mutations from download");
  return err;
}

util::Result<std::vector<uint8_t>> DownloadExternal(const util::Context& ctx,
                                                    const BlobDownloader& download,
                                                    const WAServerSync::ExternalBlobReference& ref) {
  // Calling an empty std::function would throw, so a missing downloader becomes an ordinary error.
  // A list without external blobs does not get here and can be parsed without one.
  if (!download) return util::NewError("failed to download external mutations: {}", "no downloader");
  auto data = download(ctx, ref);
  if (!data.ok()) return util::Wrap(data.error(), "failed to download external mutations");
  return data;
}

}  // namespace

util::Result<ParsedPatchList> ParsePatchList(const util::Context& ctx, const binary::Node& node,
                                             const BlobDownloader& download) {
  const binary::Node* sync = Child(node, "sync");
  // A missing "sync" leaves this null too, so one check covers both levels.
  const binary::Node* collection = sync ? Child(*sync, "collection") : nullptr;
  if (collection == nullptr) {
    return util::NewError("missing sync or collection element in response");
  }
  ParsedPatchList out;
  auto ag = collection->AttrGetter();
  out.list.Name = ag.String("name");
  out.list.HasMorePatches = ag.OptionalBool("has_more_patches");

  if (const binary::Node* snap = Child(*collection, "snapshot")) {
    // The element holds a reference, not the records: its bytes name a blob, and the downloaded
    // blob is the snapshot itself. When the content is not bytes, Snapshot stays null and no error
    // is raised.
    if (const binary::Bytes* raw = snap->Content.AsBytes()) {
      WAServerSync::ExternalBlobReference ref;
      if (util::Error err = Parse(*raw, ref); !err.ok()) {
        return util::Wrap(err, "failed to unmarshal snapshot");
      }
      auto data = DownloadExternal(ctx, download, ref);
      if (!data.ok()) return data.error();
      auto snapshot = std::make_shared<WAServerSync::SyncdSnapshot>();
      if (util::Error err = Parse(*data, *snapshot); !err.ok()) {
        return util::Wrap(err, "failed to unmarshal mutation list");
      }
      out.list.Snapshot = std::move(snapshot);
    }
  }

  if (const binary::Node* patches = Child(*collection, "patches")) {
    const binary::Nodes& children = patches->GetChildren();
    out.list.Patches.reserve(children.size());
    int number = 0;
    for (const binary::Node& child : children) {
      // Counted before the skip below, so the number is the position among all children: if the
      // second is not a patch and the third fails to parse, the error says #3.
      ++number;
      const binary::Bytes* raw = child.Content.AsBytes();
      if (child.Tag != "patch" || raw == nullptr) continue;
      WAServerSync::SyncdPatch patch;
      if (util::Error err = Parse(*raw, patch); !err.ok()) {
        return util::Wrap(err, "failed to unmarshal patch #{}", number);
      }
      if (patch.has_externalmutations()) {
        auto data = DownloadExternal(ctx, download, patch.externalmutations());
        if (!data.ok()) return data.error();
        // Protobuf reads zero bytes as a message with nothing set, so without this check an empty
        // download would pass for a patch that changes nothing.
        if (data->empty()) return ErrEmptyDownload();
        WAServerSync::SyncdMutations downloaded;
        if (util::Error err = Parse(*data, downloaded); !err.ok()) {
          return util::Wrap(err, "failed to unmarshal mutation list");
        }
        // Replaces the mutations the patch carried inline, without copying. Later code then reads
        // patch.mutations() the same way for inline and external patches.
        patch.mutable_mutations()->Swap(downloaded.mutable_mutations());
      }
      out.list.Patches.push_back(std::move(patch));
    }
  }
  out.attrErrors = ag.Error();
  return out;
}

}  // namespace appstate
