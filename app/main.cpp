// RezavaRevizUvu: the Quelba WhatsApp gateway. It takes no command line:
// everything it needs is in its working folder.
#include "app/gateway_main.h"

int main(int argc, char** argv) { return app::RunGateway(argc, argv, std::nullopt); }
