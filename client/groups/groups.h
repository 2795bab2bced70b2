// The errors of the groups room that callers compare with, and the
// service's address for group invites.
#pragma once

#include <string_view>

#include "util/error.h"

namespace client {

// A group metadata query answered 404 / 403; both unwrap to the IQ error.
const util::Error& ErrGroupNotFound();  // "that group does not exist"
const util::Error& ErrNotInGroup();     // "you're not participating in that group"
// "sending to non-status broadcast lists is not yet supported"
const util::Error& ErrBroadcastListUnsupported();

// New invite links of a group-change notification are this followed by the
// code.
inline constexpr std::string_view kInviteLinkPrefix = "https://chat.whatsapp.com/";

}  // namespace client
