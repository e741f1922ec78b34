// Grey images of the host tools.
#include "fp_pgm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fp_tools {
namespace {

// Written out rather than taken from the C library, so the answer does not depend on the locale.
bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Skips white space and '#' comments (to the end of their line).
void skipSpace(const uint8_t* data, size_t size, size_t* pos) {
  while (*pos < size) {
    if (isSpace(data[*pos])) {
      ++*pos;
    } else if (data[*pos] == '#') {
      while (*pos < size && data[*pos] != '\n') ++*pos;
    } else {
      return;
    }
  }
}

// A decimal number of at most `limit`.
bool readNumber(const uint8_t* data, size_t size, size_t* pos, int limit, int* value) {
  // Leading blanks and comments are skipped here, so parsePgm can call this three times in a row.
  skipSpace(data, size, pos);
  int v = 0;
  size_t start = *pos;
  while (*pos < size && data[*pos] >= '0' && data[*pos] <= '9') {
    v = v * 10 + (data[*pos] - '0');
    // Testing after each digit also keeps v from overflowing: with a limit of 65535 the next step
    // gives at most 655359.
    if (v > limit) return false;
    ++*pos;
  }
  // No digit was consumed, so the number is missing or starts with something else, such as a minus
  // sign.
  if (*pos == start) return false;
  *value = v;
  return true;
}

// A decimal number of the window syntax: digits only, at most 9 of them.
bool parseField(const std::string& s, int* value) {
  // Nine digits reach at most 999999999, which fits a 32-bit int without an overflow check.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool parseImageWindow(const std::string& text, ImageWindowArg* where) {
  *where = ImageWindowArg{};
  const size_t at = text.rfind('@');
  if (at == std::string::npos) {
    where->path = text;
    return !text.empty();
  }
  where->path = text.substr(0, at);
  where->window = true;
  int f[4];
  size_t start = at + 1;
  for (int i = 0; i < 4; ++i) {
    // The fourth field runs to the end of the text, so in "1,2,3,4,5" it becomes "4,5" and
    // parseField refuses the comma.
    const size_t end = i < 3 ? text.find(',', start) : text.size();
    if (end == std::string::npos) return false;
    if (!parseField(text.substr(start, end - start), &f[i])) return false;
    start = end + 1;
  }
  where->top = f[0];
  where->left = f[1];
  where->rows = f[2];
  where->cols = f[3];
  return !where->path.empty() && where->rows >= 1 && where->cols >= 1;
}

bool parsePgm(const uint8_t* data, size_t size, GreyImage* image) {
  if (size < 2 || data[0] != 'P' || data[1] != '5') return false;
  size_t pos = 2;
  int w = 0, h = 0, maxval = 0;
  if (!readNumber(data, size, &pos, kPgmMaxSide, &w) ||
      !readNumber(data, size, &pos, kPgmMaxSide, &h) ||
      !readNumber(data, size, &pos, 65535, &maxval)) {
    return false;
  }
  // Exactly one white-space byte is taken after maxval. Skipping more would eat pixels, since a
  // grey value of 10 or 32 looks like white space.
  if (w < 1 || h < 1 || maxval != 255 || pos >= size || !isSpace(data[pos])) return false;
  ++pos;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  // pos was below size before its increment, so this subtraction cannot wrap.
  if (size - pos < n) return false;
  image->rows = h;
  image->cols = w;
  image->pixels.assign(data + pos, data + pos + n);
  return true;
}

bool cutWindow(const GreyImage& image, int top, int left, int rows, int cols, GreyImage* out) {
  // The size tests come first so that the differences are not negative, and subtracting avoids an
  // overflow in top + rows. With 100 image rows and a window of 20, top may be 0 to 80.
  if (top < 0 || left < 0 || rows < 1 || cols < 1 || rows > image.rows || cols > image.cols ||
      top > image.rows - rows || left > image.cols - cols) {
    return false;
  }
  out->rows = rows;
  out->cols = cols;
  // Resizing comes before the copy, so out must not be the same object as image.
  out->pixels.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (int y = 0; y < rows; ++y) {
    const uint8_t* src = image.pixels.data() + static_cast<size_t>(top + y) * image.cols + left;
    std::copy(src, src + cols, out->pixels.data() + static_cast<size_t>(y) * cols);
  }
  return true;
}

ImageError loadImage(const std::string& text, bool invert, GreyImage* image) {
  ImageWindowArg where;
  if (!parseImageWindow(text, &where)) return ImageError::bad_image;
  std::vector<uint8_t> bytes;
  // Only a failed open or read counts as unreadable; a malformed argument has already been
  // answered as bad_image without touching a file.
  if (!readFile(where.path, &bytes)) return ImageError::unreadable;
  GreyImage whole;
  if (!parsePgm(bytes.data(), bytes.size(), &whole)) return ImageError::bad_image;
  if (where.window) {
    if (!cutWindow(whole, where.top, where.left, where.rows, where.cols, image)) {
      return ImageError::bad_image;
    }
  } else {
    *image = std::move(whole);
  }
  // Inverting after the cut touches only the pixels that are kept; 200 becomes 55.
  if (invert) {
    for (uint8_t& p : image->pixels) p = static_cast<uint8_t>(255 - p);
  }
  return ImageError::none;
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes->clear();
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes->insert(bytes->end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, and ferror tells them apart while the file is
  // still open.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool wrote = std::fwrite(data, 1, size, f) == size;
  // fclose flushes buffered bytes and can fail itself. It stands first so that the file is closed
  // even after a short write.
  return std::fclose(f) == 0 && wrote;
}

bool writePgm(const std::string& path, const uint8_t* pixels, int rows, int cols) {
  // The format puts width before height, the reverse of the parameters: 3 rows of 4 columns give
  // "4 3".
  std::string head = "P5\n" + std::to_string(cols) + " " + std::to_string(rows) + "\n255\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), pixels, pixels + static_cast<size_t>(rows) * cols);
  return writeFile(path, bytes.data(), bytes.size());
}

std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    // Blanks at the end of the line leave i equal to j, and no empty word is added.
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

const char* imageReason(ImageError e) {
  // Every value but unreadable maps to "bad-image", even none, so call this only after a failure.
  return e == ImageError::unreadable ? "unreadable" : "bad-image";
}

}  // namespace fp_tools
