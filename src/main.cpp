/*
 * Hands the command line to startup::Main and returns its result as exit status.
 */
#include "daemon/startup/startup.h"

int main(int argc, char** argv) { return startup::Main(argc, argv); }
