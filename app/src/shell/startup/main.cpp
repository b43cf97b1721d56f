// Entry point of the program `app`.
#include "shell/startup/app_main.hpp"

int main(int argc, char** argv) { shell::startup::end_process(shell::startup::main(argc, argv)); }
