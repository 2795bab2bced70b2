// What the "message" and "enc" elements say about a message's content:
// its type, media type, button type and edit kind.
#pragma once

#include <string>

#include "binary/node.h"
#include "proto/WAWebProtobufsE2E.pb.h"

namespace client {

// "reaction", "poll", "media" or "text".
std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// "image", "url", "ptt", ...; empty for content without media.
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
// "buttons", "list", ...; empty when the message has no buttons.
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::AttrMap getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
// "1" (edit), "7" (sender revoke), "8" (admin revoke) or empty.
std::string getEditAttribute(const WAWebProtobufsE2E::Message& msg);

}  // namespace client
