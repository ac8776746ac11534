/*
 * Entry point: hands the command line to velmira::run and returns 0.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { velmira::run(argc, argv); }
