// The JSON of channel ("mex") updates, as parseMexUpdate reads it and as the
// client handles it inside a "mex" notification.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/notify/notification_parsers.h"
#include "tests/fuzz/fuzz_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto evt = client::parseMexUpdate({data, size});
  if (evt.ok() && *evt) (void)(*evt)->TypeName();

  binary::Node update{"update", {}, std::vector<uint8_t>(data, data + size)};
  binary::Node node{"notification",
                    {{"type", "mex"}, {"from", types::NewJID("", types::kNewsletterServer)}},
                    binary::Nodes{std::move(update)}};
  fuzzclient::Client().handleNotification(node);
  return 0;
}
