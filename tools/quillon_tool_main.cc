// quillon-tool: enrols and recognises fingers from image files with the
// second algorithm.
#include <cstdio>

#include "quillon_tool.h"

int main(int argc, char** argv) { return quillonToolRun(argc, argv, stdin, stdout, stderr); }
