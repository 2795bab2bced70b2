#include "types/receipt_type.h"

#include "util/format.h"

namespace types {

std::string ReceiptType::GoString() const {
  if (value_.empty()) return "types.ReceiptTypeDelivered";
  if (value_ == "read") return "types.ReceiptTypeRead";
  if (value_ == "read-self") return "types.ReceiptTypeReadSelf";
  if (value_ == "played") return "types.ReceiptTypePlayed";
  return fmt::format("types.ReceiptType({:?})", value_);
}

}  // namespace types
