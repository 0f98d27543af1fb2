/*
 * Hands the command line to meshvoltMain with the system's run context.
 */
#include "run/run.h"

int main(int argc, char** argv) { return meshvoltMain(argc, argv, systemRunContext()); }
