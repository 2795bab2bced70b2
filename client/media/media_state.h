// What the media room keeps in the Client: the cached media connection with
// its lock, and the clock and the wait between download attempts (tests
// replace both so that nothing really sleeps).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "client/media/media.h"
#include "util/context.h"
#include "util/thread_annotations.h"

namespace client {

struct MediaState {
  // Held across a media-connection query, so concurrent downloads wait for
  // one refresh.
  std::mutex mediaConnLock;
  std::shared_ptr<const media::MediaConn> mediaConnCache GUARDED_BY(mediaConnLock);

  // Now, for the media connection's age and Retry-After dates.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The wait before another download attempt: ends early with the context's
  // error when ctx ends.
  std::function<util::Error(const util::Context& ctx, util::Duration d)> sleep =
      [](const util::Context& ctx, util::Duration d) -> util::Error {
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  };
};

}  // namespace client
