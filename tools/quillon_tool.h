// quillon-tool: drives the second algorithm from image files, without the
// trusted application, in fp-engine's batch language. See the README for its
// commands and answer lines.
#ifndef TOOLS_QUILLON_TOOL_H
#define TOOLS_QUILLON_TOOL_H

#include <cstdio>

// Runs one command line (argv[0] the program name); batch commands are read
// from `in`, answers go to `out`, usage to `err`. Exit status: 0 when every
// answer was ok, 1 otherwise, 2 for bad usage.
int quillonToolRun(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err);

#endif  // TOOLS_QUILLON_TOOL_H
