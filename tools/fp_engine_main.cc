// fp-engine: enrols and identifies fingers from image files.
#include <cstdio>

#include "fp_engine_tool.h"

int main(int argc, char** argv) { return fpEngineRun(argc, argv, stdin, stdout, stderr); }
