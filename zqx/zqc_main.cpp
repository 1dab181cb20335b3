/*
 * Program entry: passes the command line to zqc_main and exits with its result.
 */
#include "zqc.h"

int main(int argc, char **argv) { return zqc_main(argc, argv); }
