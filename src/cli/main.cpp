/*
 * Hands the process arguments to run and returns its status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return tessarine::run(argc, argv); }
