// The scene: prints, placements, the scene file and the analogue front end.
#include <math.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "sensorhost/scene.h"

namespace sensorhost {

// Accepts only binary greymaps with a maximum of 255 and sides up to 4096, which bounds the
// allocation. A header with a comment line fails to parse. The fgetc takes the single separator
// byte before the pixels.
std::optional<Picture> read_pgm(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  int w = 0, h = 0, maxv = 0;
  std::optional<Picture> out;
  if (fscanf(f, "P5 %d %d %d", &w, &h, &maxv) == 3 && maxv == 255 && w > 0 && h > 0 &&
      w <= 4096 && h <= 4096 && fgetc(f) != EOF) {
    Picture p;
    p.cols = w;
    p.rows = h;
    p.pixels.resize(size_t(w) * size_t(h));
    // The result is set only when every pixel was read, so a truncated file gives nothing.
    if (fread(p.pixels.data(), 1, p.pixels.size(), f) == p.pixels.size()) out = std::move(p);
  }
  fclose(f);
  return out;
}

namespace {

// Prints by path, read once.
std::shared_ptr<const Picture> cached_print(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<const Picture>> cache;
  // Held during the file read too, so two threads never load the same print twice. A failed read
  // is not cached and is tried again next time, but a print changed on disk after loading goes
  // unnoticed.
  std::lock_guard<std::mutex> l(lock);
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  std::optional<Picture> p = read_pgm(path);
  if (!p) return nullptr;
  auto sp = std::make_shared<const Picture>(std::move(*p));
  cache[path] = sp;
  return sp;
}

// Spreads nearby inputs over the whole 32-bit range, always the same way, so noise repeats for the
// same seed, pixel and frame.
uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

}  // namespace

// The last finger line wins, and one malformed line rejects the whole text. Text without any
// finger line means no finger.
std::optional<Finger> parse_scene_text(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::optional<Finger> last;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    if (!(ls >> word) || word[0] == '#') continue;
    if (word != "finger") return std::nullopt;
    std::string state;
    if (!(ls >> state)) return std::nullopt;
    Finger f;
    if (state == "off") {
      last = f;
      continue;
    }
    if (state != "on") return std::nullopt;
    std::string path;
    if (!(ls >> path >> f.x >> f.y)) return std::nullopt;
    std::string key;
    while (ls >> key) {
      if (key == "angle") {
        if (!(ls >> f.angle_deg)) return std::nullopt;
      } else if (key == "motion") {
        if (!(ls >> f.vx >> f.vy)) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
    f.print = cached_print(path);
    // A print that cannot be read leaves the finger off instead of failing the parse.
    f.on = f.print != nullptr;
    last = f;
  }
  return last ? last : std::optional<Finger>(Finger{});
}

// A scene file, when named, takes the place of the timeline.
Finger Scene::finger(uint64_t t_ns) {
  if (!file.empty()) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
      // Forgetting the state makes a file that appears later be read afresh.
      file_state_ = FileState{};
      return Finger{};
    }
    const long long mtime = (long long)st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
    // A file replaced by rename is a new inode: read it whole again.
    if (mtime != file_state_.mtime_ns || (unsigned long long)st.st_ino != file_state_.inode ||
        (long long)st.st_size != file_state_.size) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      file_state_.text = ss.str();
      file_state_.mtime_ns = mtime;
      file_state_.inode = (unsigned long long)st.st_ino;
      file_state_.size = (long long)st.st_size;
      std::optional<Finger> f = parse_scene_text(file_state_.text);
      file_state_.finger = f ? *f : Finger{};
      // Motion counts from the moment the change was noticed, not from the file's own time.
      file_state_.finger.since_ns = t_ns;
    }
    return file_state_.finger;
  }
  Finger f;
  for (const Phase& p : timeline) {
    // Stops at the first later phase, so the timeline must be in ascending time order.
    if (p.at_ns > t_ns) break;
    f = p.finger;
    f.since_ns = p.at_ns;
  }
  return f;
}

std::vector<uint8_t> Scene::signal(uint64_t t_ns, int cols, int rows) {
  std::vector<uint8_t> out(size_t(cols) * size_t(rows), uint8_t(air));
  const Finger f = finger(t_ns);
  if (!f.on || !f.print || f.print->cols == 0) return out;
  // A time before since_ns gives 0 instead of wrapping round to a huge unsigned value.
  const double dt = double(t_ns - (t_ns >= f.since_ns ? f.since_ns : t_ns)) / 1e9;
  const double ox = f.x + f.vx * dt;
  const double oy = f.y + f.vy * dt;
  const double a = f.angle_deg * M_PI / 180.0;
  const double ca = cos(a), sa = sin(a);
  const double cx = cols / 2.0, cy = rows / 2.0;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const double dx = x - cx, dy = y - cy;
      // Turns the sensor pixel about the window's centre, then shifts it into the print. At angle
      // 0 pixel (x, y) reads print pixel (x + ox, y + oy).
      const double px = ox + cx + ca * dx - sa * dy;
      const double py = oy + cy + sa * dx + ca * dy;
      // floor keeps -0.5 outside the print as -1; a plain cast would make it 0 and repeat the
      // edge.
      const int ix = int(floor(px)), iy = int(floor(py));
      if (ix < 0 || iy < 0 || ix >= f.print->cols || iy >= f.print->rows) continue;
      // Ridges are dark in a print and give the strong signal.
      const int s = 255 - f.print->at(ix, iy);
      // Weak signal is raised to the air level, so a finger never reads below no finger.
      out[size_t(y) * size_t(cols) + size_t(x)] = uint8_t(s > air ? s : air);
    }
  }
  return out;
}

uint16_t Scene::afe(int offset, int gain_q4, uint8_t sig, int row, uint32_t index, uint32_t frame) {
  // With offset 100, gain 28 and signal 160 this is 100 + 28 * 160 / 16 = 380.
  int v = offset + gain_q4 * int(sig) / 16;
  if (row >= 0 && size_t(row) < row_offsets.size()) v += row_offsets[size_t(row)];
  if (noise > 0) {
    // The frame number sits above the low 16 bits, apart from pixel indexes below 65536. With
    // noise 2 the remainder is 0..4, which shifts the value by -2..2.
    const uint32_t h = mix(seed * 0x9E3779B9u ^ mix(index + 0x10000u * frame));
    v += int(h % uint32_t(2 * noise + 1)) - noise;
  }
  // The result is held to 10 bits, 0..1023.
  return uint16_t(v < 0 ? 0 : v > 1023 ? 1023 : v);
}

bool Scene::is_dead(uint32_t index) const {
  for (uint32_t d : dead)
    if (d == index) return true;
  return false;
}

}  // namespace sensorhost
