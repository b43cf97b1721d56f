// Entry point of the program `app`.
#include "app_main.hpp"

int main(int argc, char** argv) { return app_main::main(argc, argv); }
