// wacli: the library's command-line client.
#include <iostream>

#include "tools/wacli/command.h"

int main(int argc, char** argv) { return wacli::Main(argc, argv, std::cout, std::cerr); }
