// Entry point of the program `app`.
#include "shell/startup/app_main.hpp"

int main(int argc, char** argv) { app_main::end_process(app_main::main(argc, argv)); }
