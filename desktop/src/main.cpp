/*
 * Hands the command line to quarvel::desktop::run and exits with its result.
 */
#include "desktop/src/app.h"

int main(int argc, char** argv) { return quarvel::desktop::run(argc, argv); }
