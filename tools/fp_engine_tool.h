// fp-engine: drives the matching engine from image files, without the
// trusted application. See the README for its commands and answer lines.
#ifndef TOOLS_FP_ENGINE_TOOL_H
#define TOOLS_FP_ENGINE_TOOL_H

#include <cstdio>

// Runs one command line (argv[0] the program name); batch commands are read
// from `in`, answers go to `out`, usage to `err`. Exit status: 0 when every
// answer was ok, 1 otherwise, 2 for bad usage. Sets up the engine's pool
// afresh on each call.
int fpEngineRun(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err);

#endif  // TOOLS_FP_ENGINE_TOOL_H
