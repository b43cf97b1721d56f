// Entry point of the program `app`.
#include "shell/startup/app_main.hpp"

int main(int argc, char** argv) { return shell::startup::main(argc, argv); }
