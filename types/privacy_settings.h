// The account's privacy settings: one text per setting, as the service
// names the values ("all", "contacts", "none", ...).
#pragma once

#include <string>

namespace types {

using PrivacySetting = std::string;

struct PrivacySettings {
  PrivacySetting GroupAdd;
  PrivacySetting LastSeen;
  PrivacySetting Status;
  PrivacySetting Profile;
  PrivacySetting ReadReceipts;
  PrivacySetting CallAdd;
  PrivacySetting Online;

  friend bool operator==(const PrivacySettings&, const PrivacySettings&) = default;
};

}  // namespace types
