// Entry point of the program `app`.
#include "shell/startup/app_main.hpp"

int main(int argc, char** argv) { return app_main::main(argc, argv); }
