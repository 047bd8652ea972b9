/*
 * Program entry point; passes the arguments on and returns the application's exit code.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return hl::app::main(argc, argv); }
