// The media connection: which hosts serve blobs, asked from the server and
// cached until its TTL passes.
#include "binary/attr_utility.h"
#include "client/client_impl.h"

namespace client {

// Keeps one media connection for all downloads and asks the server for another when it is missing,
// expired or force is set. The lock is held during the query, so callers that arrive meanwhile
// wait and then find the new answer in the cache. Callers share a const object that is replaced
// and never altered, so a download can go on using an older one.
util::Result<std::shared_ptr<const media::MediaConn>> ClientImpl::refreshMediaConn(
    const util::Context& ctx, bool force) {
  std::lock_guard<std::mutex> lk(mediaState.mediaConnLock);
  auto& cache = mediaState.mediaConnCache;
  // The moment of expiry still counts as valid: fetched at 12:00:00 with a TTL of 300, it serves
  // through 12:05:00.
  if (!force && cache && mediaState.now() <= cache->Expiry()) return cache;
  auto fresh = queryMediaConn(ctx);
  if (!fresh.ok()) {
    // A failed query also drops the old connection, so the next call asks the server again.
    cache.reset();
    return fresh.error();
  }
  cache = std::make_shared<const media::MediaConn>(std::move(fresh).value());
  return cache;
}

util::Result<media::MediaConn> ClientImpl::queryMediaConn(const util::Context& ctx) {
  InfoQuery q;
  q.Namespace = "w:m";
  q.Type = InfoQueryType::kSet;
  q.To = types::ServerJID();
  q.Content = binary::Nodes{binary::Node{"media_conn", {}, {}}};
  q.Context = ctx;
  auto resp = sendIQ(std::move(q));
  if (!resp.ok()) return util::Wrap(resp.error(), "failed to query media connections");
  const binary::Nodes& children = resp->GetChildren();
  if (children.empty() || children.front().Tag != "media_conn") {
    return util::NewError("failed to query media connections: unexpected child tag");
  }
  const binary::Node& mc = children.front();
  media::MediaConn conn;
  auto ag = mc.AttrGetter();
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  // One check covers all four attributes read above.
  if (!ag.OK()) {
    const util::Error err = ag.Error();
    return util::WithCauses(fmt::format("failed to parse media connections: {}", err), {err});
  }
  conn.FetchedAt = mediaState.now();
  for (const binary::Node& child : mc.GetChildren()) {
    // An unknown child is skipped with a warning, while a host without a readable hostname fails
    // the whole answer.
    if (child.Tag != "host") {
      Log->Warnf("Unexpected child in media_conn element: {}", child.XMLString());
      continue;
    }
    auto hag = child.AttrGetter();
    media::MediaConnHost host{hag.String("hostname")};
    if (!hag.OK()) {
      const util::Error err = hag.Error();
      return util::WithCauses(fmt::format("failed to parse media connection host: {}", err), {err});
    }
    conn.Hosts.push_back(std::move(host));
  }
  return conn;
}

}  // namespace client
