// quelba-sandbox: the gateway, pointed at a simulated service (wasim)
// instead of the real one, for trying the whole chain without a phone.
#include <CLI/CLI.hpp>
#include <iostream>

#include "app/gateway_main.h"

int main(int argc, char** argv) {
  CLI::App cli{"the Quelba gateway against a simulated service", "quelba-sandbox"};
  std::string url, root_key;
  cli.add_option("--service", url, "the simulated service's chat WebSocket address")
      ->type_name("URL")
      ->required();
  cli.add_option("--root-key", root_key, "its certificate root key (64 hex digits)")
      ->type_name("HEX")
      ->required();
  // Qt's own options pass through.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  auto endpoint = app::ParseServiceEndpoint(url, root_key);
  if (!endpoint.ok()) {
    std::cerr << endpoint.error().Message() << "\n";
    return 2;
  }
  return app::RunGateway(argc, argv, *endpoint);
}
