/*
 * Hands out one shared parse error, built on first use.
 */
#include "client/proto_parse.h"

namespace client {

const util::Error& ErrInvalidProto() {
  static const util::Error err = util::Error::New("proto: cannot parse invalid wire-format data");
  return err;
}

}  // namespace client
