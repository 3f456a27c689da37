/*
 * Program entry point: passes the command line unchanged to viewer_main.
 */
#include "viewer/src/app.h"

int main(int argc, char** argv) { quarvel::viewer::viewer_main(argc, argv); }
