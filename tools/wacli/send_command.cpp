// wacli send JID TEXT: logs the stored device in, sends one text message,
// waits for the service's acknowledgement and prints the message id and
// the server's time.
#include <fmt/chrono.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <mutex>

#include "client/client.h"
#include "proto/WAWebProtobufsE2E.pb.h"
#include "store/sqlstore/container.h"
#include "tools/wacli/command.h"
#include "tools/wacli/options.h"
#include "tools/wacli/session.h"
#include "util/format.h"

namespace wacli {

// A bare number, with or without one leading "+", becomes a user JID on the default server:
// "+62812" gives the user "62812". Other text, an empty one included, goes unchanged to ParseJID,
// whose error is wrapped with the text as typed.
util::Result<types::JID> ParseRecipient(const std::string& text) {
  std::string digits = text;
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  if (!digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // A national number ("0812…") names no WhatsApp account: the message
    // would be accepted by the service and reach nobody.
    if (digits[0] == '0') {
      return util::NewError(
          "invalid recipient {:?}: give the number with its country code (62812…, not 0812…)",
          text);
    }
    return types::NewJID(digits, types::kDefaultUserServer);
  }
  auto jid = types::ParseJID(text);
  if (!jid.ok()) return util::Wrap(jid.error(), "invalid recipient {:?}", text);
  return jid;
}

// The two strings are shared with the action because CLI11 fills them after this function has
// returned. The recipient is parsed when the action runs, so a bad one is a usage error found
// before the store is opened; bad service options are reported earlier still.
Action SetupSend(CLI::App& sub) {
  auto to = std::make_shared<std::string>();
  auto text = std::make_shared<std::string>();
  sub.add_option("JID", *to, "recipient: a JID or a bare phone number")->required();
  sub.add_option("TEXT", *text, "the message text")->required();
  return ServiceAction(
      sub, [to, text](const ServiceOptions& opts, std::ostream& out, std::ostream& err) {
        auto jid = ParseRecipient(*to);
        if (!jid.ok()) {
          err << jid.error().Message() << "\n";
          return kExitUsage;
        }
        return RunSend(opts, *jid, *text, out, err);
      });
}

int RunSend(const ServiceOptions& opts, const types::JID& to, const std::string& text,
            std::ostream& out, std::ostream& err) {
  const util::Context ctx = util::Context::Background();
  auto session = OpenSession(opts, DeviceWanted::kPaired, err);
  if (!session) return kExitFailure;
  std::shared_ptr<client::Client>& cli = session->client;
  // This command sends once and exits, so a lost connection should end in an error, not in another
  // login.
  cli->EnableAutoReconnect = false;
  if (util::Error e = cli->Connect(); !e.ok()) {
    err << "failed to connect: " << e.Message() << "\n";
    return kExitFailure;
  }
  // The login and the send each get the full timeout, so with 30 seconds the two waits can add up
  // to about a minute.
  const auto timeout = std::chrono::seconds(opts.timeout_seconds);
  if (!cli->WaitForConnection(timeout)) {
    err << "timed out waiting for the login\n";
    cli->Disconnect();
    return kExitFailure;
  }
  WAWebProtobufsE2E::Message msg;
  msg.set_conversation(text);
  client::SendOptions send_opts;
  send_opts.Timeout = timeout;
  auto [res, send_err] = cli->SendMessage(ctx, to, msg, send_opts);
  // Disconnecting before the result is checked covers both the failed and the successful send.
  cli->Disconnect();
  if (!send_err.ok()) {
    err << "failed to send: " << send_err.Message() << "\n";
    return kExitFailure;
  }
  // The format writes whole seconds, so the fraction is cut off first; sys_seconds counts in UTC,
  // which the literal "Z" states.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(res.Timestamp.time_since_epoch()).count();
  out << fmt::format("sent {} at {:%Y-%m-%dT%H:%M:%SZ}\n", res.MessageID,
                     std::chrono::sys_seconds(std::chrono::seconds(secs)));
  return kExitOK;
}

}  // namespace wacli
