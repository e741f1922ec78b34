// Grey images of the host tools: binary PGM files (P5, maxval 255) and the
// window syntax FILE@TOP,LEFT,ROWS,COLS that cuts a rectangle out of one.
#ifndef TOOLS_FP_PGM_H
#define TOOLS_FP_PGM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fp_tools {

// Largest side the reader takes.
constexpr int kPgmMaxSide = 16384;

struct GreyImage {
  int rows = 0;
  int cols = 0;
  std::vector<uint8_t> pixels;  // rows x cols, row-major
};

// Why an image could not be had.
enum class ImageError { none, unreadable, bad_image };

// An image argument: a whole file, or a window of it.
struct ImageWindowArg {
  std::string path;
  bool window = false;
  int top = 0, left = 0, rows = 0, cols = 0;
};

// Parses "FILE" or "FILE@TOP,LEFT,ROWS,COLS" (the last '@' starts the
// window; TOP and LEFT at least 0, ROWS and COLS at least 1). False for a
// malformed window or an empty path.
bool parseImageWindow(const std::string& text, ImageWindowArg* where);

// Parses the bytes of a binary PGM: "P5", width, height and maxval 255 as
// decimal numbers separated by white space ('#' comments allowed between
// them), one white-space byte, then exactly width x height pixel bytes (more
// bytes are ignored). False for anything else.
bool parsePgm(const uint8_t* data, size_t size, GreyImage* image);

// The window of an image; false when it does not lie inside.
bool cutWindow(const GreyImage& image, int top, int left, int rows, int cols, GreyImage* out);

// Reads the image an argument names, optionally inverted (p -> 255 - p).
ImageError loadImage(const std::string& text, bool invert, GreyImage* image);

// Reads a whole file; false when it cannot be opened or read.
bool readFile(const std::string& path, std::vector<uint8_t>* bytes);
// Writes bytes to a file, replacing it; false on failure.
bool writeFile(const std::string& path, const uint8_t* data, size_t size);
// Writes a binary PGM of rows x cols pixels.
bool writePgm(const std::string& path, const uint8_t* pixels, int rows, int cols);

// The batch language the image tools share: a command line split into words at blanks, tabs
// and carriage returns, and the answer word of an image that could not be used.
std::vector<std::string> splitWords(const std::string& line);
const char* imageReason(ImageError e);

}  // namespace fp_tools

#endif  // TOOLS_FP_PGM_H
