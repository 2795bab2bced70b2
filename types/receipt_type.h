// The kind of a receipt: the "type" attribute of a receipt node, kept as it
// comes.
#pragma once

#include <string>
#include <string_view>

namespace types {

class ReceiptType {
 public:
  ReceiptType() = default;
  ReceiptType(std::string value) : value_(std::move(value)) {}      // NOLINT: a text at heart
  ReceiptType(std::string_view value) : value_(value) {}            // NOLINT
  ReceiptType(const char* value) : value_(value ? value : "") {}    // NOLINT

  static constexpr const char* kTypeName = "types.ReceiptType";

  const std::string& Value() const { return value_; }
  std::string String() const { return value_; }
  // The known kinds by name ("types.ReceiptTypeRead"), any other value as
  // "types.ReceiptType(\"<value>\")".
  std::string GoString() const;

  friend bool operator==(const ReceiptType&, const ReceiptType&) = default;

 private:
  std::string value_;
};

// Delivered to the device (the empty type).
inline const ReceiptType kReceiptTypeDelivered{""};
inline const ReceiptType kReceiptTypeRead{"read"};
inline const ReceiptType kReceiptTypeReadSelf{"read-self"};
inline const ReceiptType kReceiptTypePlayed{"played"};
// Plain texts used on the wire for other receipts.
inline constexpr std::string_view kReceiptTypeRetry = "retry";
inline constexpr std::string_view kReceiptTypeSender = "sender";
inline constexpr std::string_view kReceiptTypeInactive = "inactive";
inline constexpr std::string_view kReceiptTypePeerMsg = "peer_msg";
inline constexpr std::string_view kReceiptTypeHistorySync = "hist_sync";

}  // namespace types
