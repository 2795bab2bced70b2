// The inbound relay: every WhatsApp text a person sends to the linked
// account is answered with the configured reply and becomes one row of the
// reseller's inbox table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/config.h"
#include "app/database.h"
#include "app/gateway.h"
#include "app/relay_journal.h"
#include "types/events/event.h"

namespace app {

// The local time in the inbox's form "YYYY/MM/DD HH:MM:SS".
std::string ReceiveTimeText(std::chrono::system_clock::time_point when);

// Inserts one inbox row for a message from `sender` (the user part of its
// address): the first two characters become "0" (62812… → 0812…; a sender
// of fewer than 3 characters is kept as it is). True when inserted.
bool InsertMessage(const std::string& sender, const std::string& text,
                   const std::string& jalurharga, const DbHandle& db, const Config& cfg);

struct WhatsAppHandler {
  std::shared_ptr<WhatsAppSession> Client;
  DbHandle Db;
  app::Config Config;
  std::string Jalurharga;
  std::function<void(const std::string&)> PrintLog;
  std::function<void()> LoggedOut;
  std::chrono::system_clock::time_point StartedTime;
  // Keeps a message the service delivers again from being inserted twice;
  // without it (the file could not be opened) every delivery is inserted.
  std::shared_ptr<RelayJournal> Journal;
  // Benchmarks: told how long each relayed message took in all, in the
  // reply and in the insert (the rest is the relay's own work).
  struct Timings {
    std::chrono::steady_clock::duration total{}, reply{}, insert{};
  };
  std::function<void(const Timings&)> Measured;

  // For AddEventHandler: handles Message and LoggedOut events, ignores the
  // rest. Runs on the client's event delivery, one event at a time.
  void WhatsappEventHandler(const events::Event& evt);
};

}  // namespace app
