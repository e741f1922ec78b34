// fp-engine: the matching engine driven from image files.
//
// Every mode is a short list of batch commands run by one interpreter, so the
// answer lines are the same whichever way a command arrives. The engine runs
// in a 6 MiB pool as on the device; images are extracted by the engine's own
// 8-bit front end.
#include "fp_engine_tool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fp_engine.h"
#include "fp_engine_state.h"
#include "fp_memory.h"
#include "fp_pgm.h"
#include "fp_vector.h"

namespace {

// Turns a command line into text commands and runs them in order through one Engine, which holds
// the memory pool, the named templates and a single feature record. An image goes through
// extract() into that record, and enrolment or comparison reads it from there before the next
// image replaces it. Templates are kept as saved bytes; while learning is on they can also have a
// live pool object, which comparisons use in place of a temporary copy. Each command answers with
// an ok or error line, and one error is enough to make the exit code 1.
constexpr int kPoolSize = 0x600000;

// Starting values for an Engine. ratio and mode matter to enrolment alone, while learn can change
// later through the "learn" command.
struct Options {
  bool invert = false;
  bool learn = false;
  float ratio = 0.75f;
  int32_t mode = 0;
};

// A template kept by name: its stored bytes and, while learning, the live
// object in the pool.
struct Template {
  std::vector<uint8_t> bytes;
  // Owned by this entry and freed through dropLive(). Null while learning is off, and also when
  // learning was switched on but the object could not be loaded.
  fpObject* live = nullptr;
};

// What one extraction gave.
struct Extraction {
  fp_tools::ImageError error = fp_tools::ImageError::none;
  int result = -1;  // cv_get_bmp_feature's answer
  int rows = 0, cols = 0;
  // These stay 0 unless the extraction answered 1 and left a feature record.
  uint32_t kpts = 0, area = 0, quality = 0;
};

// Owns the pool and everything allocated in it. The pool and engine state are set up and reset
// through global calls, so one Engine must be gone before another is made.
class Engine {
 public:
  Engine(const Options& options, std::FILE* out) : options_(options), out_(out) {
    // The size is in bytes and the elements are 32-bit words: 0x600000 / 4 = 1572864 words. The
    // vector must not be resized afterwards, since the engine has been given its address.
    region_.assign(kPoolSize / 4, 0);
    // Both resets come before finger_meminit, so the new pool starts without bookkeeping left by
    // an earlier Engine in the same process.
    fp_memory_reset();
    engine_state_reset();
    finger_meminit(region_.data(), kPoolSize);
  }

  ~Engine() {
    // Objects and the feature record are released while the pool still stands; the pool goes next,
    // and region_ itself is freed after this body has run.
    for (auto& [name, t] : templates_) dropLive(&t);
    cv_del_feature(&feature_);
    finger_memdestroy();
    fp_memory_reset();
    engine_state_reset();
  }

  bool allOk() const { return all_ok_; }

  // Runs one command line; false after quit.
  bool run(const std::string& line) {
    const std::vector<std::string> w = fp_tools::splitWords(line);
    // Blank lines and lines starting with # give no answer line at all, so whoever counts answers
    // must not count these.
    if (w.empty() || w[0][0] == '#') return true;
    const std::string& cmd = w[0];
    const size_t n = w.size();
    if (cmd == "load" && n == 3) {
      load(w[1], w[2]);
    } else if (cmd == "enrol" && n >= 3) {
      enrol(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (cmd == "save" && n == 3) {
      save(w[1], w[2]);
    } else if (cmd == "drop" && n == 2) {
      drop(w[1]);
    } else if (cmd == "verify" && n == 3) {
      verify(w[1], w[2]);
    } else if (cmd == "identify" && n >= 3) {
      identify(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (cmd == "stitch" && n == 3) {
      stitch(w[1], w[2]);
    } else if (cmd == "info" && n == 2) {
      info(w[1]);
    } else if (cmd == "learn" && n == 2 && (w[1] == "on" || w[1] == "off")) {
      setLearn(w[1] == "on");
      ok("learn " + w[1]);
    } else if (cmd == "stats" && n == 1) {
      stats();
    } else if (cmd == "quit" && n == 1) {
      ok("quit");
      return false;
    } else {
      // Also reached by a known command with the wrong number of words: "load a" answers "error
      // load a unknown-command".
      error(cmd, n >= 2 ? w[1] : "", "unknown-command");
    }
    return true;
  }

 private:
  void ok(const std::string& text) {
    std::fprintf(out_, "ok %s\n", text.c_str());
    // Flushed line by line, so a program that drives the batch mode through pipes can read each
    // answer before it sends the next command.
    std::fflush(out_);
  }
  void error(const std::string& cmd, const std::string& arg, const char* reason) {
    // Never set back to true, so a later success does not hide an earlier failure from the exit
    // code.
    all_ok_ = false;
    if (arg.empty()) {
      std::fprintf(out_, "error %s %s\n", cmd.c_str(), reason);
    } else {
      std::fprintf(out_, "error %s %s %s\n", cmd.c_str(), arg.c_str(), reason);
    }
    std::fflush(out_);
  }

  // Extracts an image into the one feature record, as the adapter reuses its
  // record for every capture.
  Extraction extract(const std::string& text) {
    Extraction x;
    fp_tools::GreyImage image;
    x.error = fp_tools::loadImage(text, options_.invert, &image);
    // Returns before the engine is called, so feature_ may still hold the previous image; callers
    // must look at error before they use it.
    if (x.error != fp_tools::ImageError::none) return x;
    x.rows = image.rows;
    x.cols = image.cols;
    uint32_t area = 0;
    // The engine takes the width first and then the height, the reverse of the order in
    // Extraction.
    x.result = cv_get_bmp_feature(image.pixels.data(), image.cols, image.rows, &area, &feature_);
    if (x.result == 1 && feature_ != nullptr) {
      x.kpts = feature_->kpt_count;
      x.area = area;
      cv_get_fingerquality(feature_, &x.quality);
    }
    return x;
  }

  // An extraction can succeed and still find no key points; such an image is neither enrolled nor
  // compared.
  bool usable(const Extraction& x) const { return x.result == 1 && x.kpts > 0; }

  // A new object bound to a slot, or null when the pool has no room.
  static fpObject* newObject() {
    fpObject* o = nullptr;
    if (cv_new_template(&o) != 1) return nullptr;
    // An object without a slot is of no use here, so slot 0 is handled like a failed
    // initialisation and the object is given back at once.
    if (cv_init_template(o) != 1 || o->slot == 0) {
      cv_del_template(o, 0);
      return nullptr;
    }
    return o;
  }

  // The stored bytes of an object, empty when it cannot be saved.
  static std::vector<uint8_t> saveObject(const fpObject* o) {
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
    // Sizes are passed on as int32_t, so a larger one is treated as a failure instead of being
    // cut.
    if (cv_get_template_size(&size, o) != 1 || size > INT32_MAX) return bytes;
    bytes.assign(size, 0);
    // An empty vector is the one failure signal callers test for, so a half-written buffer is
    // cleared.
    if (cv_template_save(bytes.data(), static_cast<int32_t>(size), o) != 1) bytes.clear();
    return bytes;
  }

  // An object loaded from bytes (null when the pool has no room or the load
  // is refused; *refused tells which).
  static fpObject* loadObject(const std::vector<uint8_t>& bytes, bool* refused) {
    *refused = false;
    // Failing here leaves *refused false, which callers report as "pool"; from here on a failure
    // is put down to the bytes.
    fpObject* o = newObject();
    if (o == nullptr) return nullptr;
    if (bytes.size() > INT32_MAX ||
        cv_template_load(bytes.data(), 0, static_cast<int32_t>(bytes.size()), o) != 1) {
      cv_del_template(o, 0);
      *refused = true;
      return nullptr;
    }
    return o;
  }

  // Clears the pointer after the delete, so a second call on the same entry does nothing.
  static void dropLive(Template* t) {
    if (t->live != nullptr) cv_del_template(t->live, 0);
    t->live = nullptr;
  }

  // The object to compare with: the live one while learning, else a fresh
  // copy loaded from the bytes (released by release()).
  fpObject* objectOf(Template* t, bool* refused) {
    *refused = false;
    // The entry keeps ownership of a live object. A copy made below belongs to the caller, who
    // must pass it to release().
    if (t->live != nullptr) return t->live;
    return loadObject(t->bytes, refused);
  }
  void release(Template* t, fpObject* o) {
    // Comparing with t->live is what tells a borrowed object from a temporary copy, so t->live
    // must not change between objectOf() and release().
    if (o != nullptr && o != t->live) cv_del_template(o, 0);
  }

  // Takes over both the bytes and the live object, which may be null. A template of the same name
  // is replaced.
  void keep(const std::string& name, std::vector<uint8_t> bytes, fpObject* live) {
    auto it = templates_.find(name);
    if (it != templates_.end()) {
      dropLive(&it->second);
      // The old entry has to go first, because emplace leaves an existing key untouched and would
      // lose the new template.
      templates_.erase(it);
    }
    Template t;
    t.bytes = std::move(bytes);
    t.live = live;
    templates_.emplace(name, std::move(t));
  }

  // The bytes are loaded into an object even when learning is off, so a file the engine refuses is
  // reported here and not at the first comparison.
  void load(const std::string& name, const std::string& file) {
    std::vector<uint8_t> bytes;
    if (!fp_tools::readFile(file, &bytes)) return error("load", name, "unreadable");
    bool refused = false;
    fpObject* o = loadObject(bytes, &refused);
    if (o == nullptr) return error("load", name, refused ? "refused" : "pool");
    // Count and size are read now because the object may be deleted and the bytes are moved away
    // below.
    const int32_t count = o->store->count;
    const size_t size = bytes.size();
    if (options_.learn) {
      keep(name, std::move(bytes), o);
    } else {
      cv_del_template(o, 0);
      keep(name, std::move(bytes), nullptr);
    }
    ok("load " + name + " count=" + std::to_string(count) + " bytes=" + std::to_string(size));
  }

  // Adds the images to one new object in the order given. An older template of the same name stays
  // in use until keep() replaces it, so a failed enrolment leaves it as it was.
  void enrol(const std::string& name, const std::vector<std::string>& images) {
    fpObject* o = newObject();
    if (o == nullptr) return error("enrol", name, "pool");
    for (const std::string& image : images) {
      const Extraction x = extract(image);
      // An image that cannot be loaded ends the enrolment, while one that loads but is not usable
      // just gets result=-1 and the next image follows.
      if (x.error != fp_tools::ImageError::none) {
        cv_del_template(o, 0);
        return error("enrol", name, fp_tools::imageReason(x.error));
      }
      int32_t result = -1;
      if (usable(x)) {
        int32_t code = 1;
        // Two answers are folded into one number: the code the engine stored when the call
        // returned 1, otherwise -1.
        result = cv_enroll_feature(o, feature_, &code, options_.ratio, options_.mode) == 1 ? code : -1;
      }
      std::fprintf(out_, "image %s result=%d kpts=%u area=%u quality=%u count=%d\n", image.c_str(),
                   result, x.kpts, x.area, x.quality, o->store->count);
      std::fflush(out_);
    }
    // Saved before the object is kept or dropped, as the bytes are what remains of it when
    // learning is off.
    std::vector<uint8_t> bytes = saveObject(o);
    if (bytes.empty()) {
      cv_del_template(o, 0);
      return error("enrol", name, "refused");
    }
    const fpTemplateStore* s = o->store;
    const fpVector* groups = s->groups;
    const fpVector* edges = s->edges;
    // Built while the object still exists, since s, groups and edges point into it; groups or
    // edges that are null count as 0.
    const std::string line = "enrol " + name + " count=" + std::to_string(s->count) +
                             " groups=" + std::to_string(groups ? groups->size : 0) +
                             " edges=" + std::to_string(edges ? edges->size : 0) +
                             " bytes=" + std::to_string(bytes.size());
    if (options_.learn) {
      // With learning on, the freshly enrolled object itself becomes the live one, so it need not
      // be loaded again.
      keep(name, std::move(bytes), o);
    } else {
      cv_del_template(o, 0);
      keep(name, std::move(bytes), nullptr);
    }
    ok(line);
  }

  void save(const std::string& name, const std::string& file) {
    auto it = templates_.find(name);
    if (it == templates_.end()) return error("save", name, "unknown-template");
    Template& t = it->second;
    // Learning changes the live object and not the bytes, so they are refreshed before the file is
    // written. If that fails, nothing is written and the old bytes stay.
    if (t.live != nullptr) {
      std::vector<uint8_t> bytes = saveObject(t.live);
      if (bytes.empty()) return error("save", name, "refused");
      t.bytes = std::move(bytes);
    }
    if (!fp_tools::writeFile(file, t.bytes.data(), t.bytes.size())) {
      return error("save", name, "unreadable");
    }
    ok("save " + name + " " + file + " bytes=" + std::to_string(t.bytes.size()));
  }

  void drop(const std::string& name) {
    auto it = templates_.find(name);
    if (it == templates_.end()) return error("drop", name, "unknown-template");
    dropLive(&it->second);
    templates_.erase(it);
    ok("drop " + name);
  }

  // Compares the extracted probe with one template: the score and update,
  // or false when the template could not be had (reason in *reason).
  bool compare(Template* t, int32_t* score, int32_t* update, const char** reason) {
    bool refused = false;
    fpObject* o = objectOf(t, &refused);
    // Nothing needs releasing on this path, and the caller prints the reason as its error.
    if (o == nullptr) {
      *reason = refused ? "refused" : "pool";
      return false;
    }
    *score = 0;
    *update = 0;
    // A call that fails counts as a comparison without a match: both numbers are set back to 0 and
    // the function still returns true.
    if (cv_vertify_feature(o, feature_, score, update) != 1) {
      *score = 0;
      *update = 0;
    }
    // Frees a temporary copy, and with it whatever the comparison changed there. A live object is
    // left in place, which is how learned changes last.
    release(t, o);
    return true;
  }

  void verify(const std::string& probe, const std::string& name) {
    auto it = templates_.find(name);
    if (it == templates_.end()) return error("verify", probe, "unknown-template");
    const Extraction x = extract(probe);
    if (x.error != fp_tools::ImageError::none) return error("verify", probe, fp_tools::imageReason(x.error));
    const std::string head = "verify " + probe + " " + name;
    // A poor probe is a valid answer, not an error, so it does not affect the exit code.
    if (!usable(x)) return ok(head + " decision=refused score=0 update=0");
    int32_t score = 0, update = 0;
    const char* reason = nullptr;
    if (!compare(&it->second, &score, &update, &reason)) return error("verify", probe, reason);
    ok(head + " decision=" + (score > 0 ? "match" : "no-match") + " score=" +
       std::to_string(score) + " update=" + std::to_string(update));
  }

  void identify(const std::string& probe, const std::vector<std::string>& names) {
    // Names are resolved before the image is read, so an unknown one fails early. The pointers
    // stay valid because nothing is added to or erased from the map during the command, and map
    // entries do not move.
    std::vector<Template*> order;
    for (const std::string& name : names) {
      auto it = templates_.find(name);
      if (it == templates_.end()) return error("identify", probe, "unknown-template");
      order.push_back(&it->second);
    }
    const Extraction x = extract(probe);
    if (x.error != fp_tools::ImageError::none) {
      return error("identify", probe, fp_tools::imageReason(x.error));
    }
    const std::string head = "identify " + probe;
    if (!usable(x)) return ok(head + " decision=refused template=- score=0 update=0");
    // The adapter's rule: templates in order, the first positive score wins.
    for (size_t i = 0; i < order.size(); ++i) {
      int32_t score = 0, update = 0;
      const char* reason = nullptr;
      if (!compare(order[i], &score, &update, &reason)) return error("identify", probe, reason);
      if (score > 0) {
        // Returning here leaves the later templates uncompared, so the order of the names decides
        // when several would match.
        return ok(head + " decision=match template=" + names[i] + " score=" +
                  std::to_string(score) + " update=" + std::to_string(update));
      }
    }
    ok(head + " decision=no-match template=- score=0 update=0");
  }

  void stitch(const std::string& name, const std::string& file) {
    auto it = templates_.find(name);
    if (it == templates_.end()) return error("stitch", name, "unknown-template");
    bool refused = false;
    fpObject* o = objectOf(&it->second, &refused);
    if (o == nullptr) return error("stitch", name, refused ? "refused" : "pool");
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    cv_get_stitch_finger(o, &pixels, &width, &height);
    // The object is given back before the picture is written, so the pixels have to be a buffer of
    // their own; cv_del_stitch_finger frees it below.
    release(&it->second, o);
    if (pixels == nullptr) return error("stitch", name, "refused");
    // writePgm takes the rows first, so height comes before width here.
    const bool written = fp_tools::writePgm(file, pixels, height, width);
    cv_del_stitch_finger(&pixels);
    // A file that cannot be written is reported with the same word as one that cannot be read.
    if (!written) return error("stitch", name, "unreadable");
    ok("stitch " + name + " " + file + " rows=" + std::to_string(height) +
       " cols=" + std::to_string(width));
  }

  void info(const std::string& image) {
    const Extraction x = extract(image);
    if (x.error != fp_tools::ImageError::none) return error("info", image, fp_tools::imageReason(x.error));
    // Unlike verify and identify, this reports a refused image as an error; an accepted image with
    // 0 key points still gets its ok line.
    if (x.result != 1) return error("info", image, "refused");
    ok("info " + image + " rows=" + std::to_string(x.rows) + " cols=" + std::to_string(x.cols) +
       " kpts=" + std::to_string(x.kpts) + " area=" + std::to_string(x.area) +
       " quality=" + std::to_string(x.quality));
  }

  // Turning learning off keeps each template's learned state as its bytes.
  void setLearn(bool on) {
    // Without this check a second "learn on" would overwrite the live pointers and leave their
    // objects allocated in the pool.
    if (on == options_.learn) return;
    for (auto& [name, t] : templates_) {
      if (on) {
        bool refused = false;
        // A failed load leaves live null without an error line. Such a template still works
        // through copies of its bytes, but learns nothing.
        t.live = loadObject(t.bytes, &refused);
      } else if (t.live != nullptr) {
        std::vector<uint8_t> bytes = saveObject(t.live);
        // When saving fails, the earlier bytes are kept and what was learned since then is lost.
        if (!bytes.empty()) t.bytes = std::move(bytes);
        dropLive(&t);
      }
    }
    options_.learn = on;
  }

  void stats() {
    int all = 0, free_bytes = 0, used = 0;
    // The call fills three numbers, but the free bytes are not printed.
    getMemoryUsageStaus(&all, &free_bytes, &used);
    ok("stats templates=" + std::to_string(templates_.size()) + " pool_used=" +
       std::to_string(used) + " pool_peak=" + std::to_string(getMemoryPeakUsage()) +
       " pool_size=" + std::to_string(kPoolSize));
  }

  Options options_;
  std::FILE* out_;
  std::vector<uint32_t> region_;  // the pool, 4-byte aligned
  std::map<std::string, Template> templates_;
  // Allocated by the engine on extraction and reused for each image, so its content belongs to the
  // latest extraction alone.
  fpFeature* feature_ = nullptr;
  bool all_ok_ = true;
};

int usage(std::FILE* err) {
  std::fprintf(err,
               "usage: fp-engine enrol [--invert] [--ratio R] [--mode M] TEMPLATE IMAGE...\n"
               "       fp-engine identify [--invert] [--learn] TEMPLATE... -- PROBE...\n"
               "       fp-engine stitch TEMPLATE OUT.pgm\n"
               "       fp-engine info [--invert] IMAGE...\n"
               "       fp-engine batch [--invert] [--ratio R] [--mode M] < COMMANDS\n"
               "IMAGE is FILE (binary PGM) or FILE@TOP,LEFT,ROWS,COLS\n");
  return 2;
}

bool parseFloat(const char* s, float* v) {
  char* end = nullptr;
  *v = std::strtof(s, &end);
  // Accepts the text only if something was read and nothing is left over: "0.8" passes, "0.8x" and
  // an empty string do not.
  return end != s && *end == '\0';
}
bool parseInt(const char* s, int32_t* v) {
  char* end = nullptr;
  const long x = std::strtol(s, &end, 10);
  // Where long has 64 bits, strtol can return values an int32_t cannot hold, so 3000000000 is
  // refused here and not wrapped to a negative number.
  if (end == s || *end != '\0' || x < INT32_MIN || x > INT32_MAX) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

}  // namespace

// Checks the whole command line before an Engine is made, so wrong usage returns 2 without any
// command having run.
int fpEngineRun(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (argc < 2) return usage(err);
  const std::string mode = argv[1];
  Options options;
  std::vector<std::string> args;
  bool seen_dashes = false;
  size_t dashes = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Options are recognised up to the separator of identify; after it, a word such as "--invert"
    // is taken as a probe name.
    if (!seen_dashes && a == "--invert") {
      options.invert = true;
    } else if (!seen_dashes && a == "--learn" && mode == "identify") {
      options.learn = true;
    } else if (!seen_dashes && a == "--ratio" && (mode == "enrol" || mode == "batch")) {
      if (++i >= argc || !parseFloat(argv[i], &options.ratio)) return usage(err);
    } else if (!seen_dashes && a == "--mode" && (mode == "enrol" || mode == "batch")) {
      if (++i >= argc || !parseInt(argv[i], &options.mode)) return usage(err);
    } else if (a == "--" && mode == "identify" && !seen_dashes) {
      seen_dashes = true;
      // Remembers how many templates came before the separator. "identify a b -- p q" gives args
      // a, b, p, q and dashes 2, hence two loads, then "identify p a b" and "identify q a b".
      dashes = args.size();
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && !seen_dashes) {
      return usage(err);
    } else {
      args.push_back(a);
    }
  }
  // Stitching reads no image, so there would be nothing to invert.
  if (options.invert && mode == "stitch") return usage(err);

  // Each mode is the list of batch commands it stands for.
  std::vector<std::string> lines;
  auto join = [](const std::vector<std::string>& v, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += " " + v[i];
    return s;
  };
  if (mode == "enrol") {
    if (args.size() < 2) return usage(err);
    lines.push_back("enrol " + args[0] + join(args, 1, args.size()));
    // The template's path serves as its name too. After a failed enrolment this line still runs
    // and adds an unknown-template error, and no file is written.
    lines.push_back("save " + args[0] + " " + args[0]);
  } else if (mode == "identify") {
    // At least one template and one probe are needed, with the separator between them.
    if (!seen_dashes || dashes == 0 || dashes == args.size()) return usage(err);
    for (size_t i = 0; i < dashes; ++i) lines.push_back("load " + args[i] + " " + args[i]);
    for (size_t i = dashes; i < args.size(); ++i) {
      lines.push_back("identify " + args[i] + join(args, 0, dashes));
    }
  } else if (mode == "stitch") {
    if (args.size() != 2) return usage(err);
    lines.push_back("load " + args[0] + " " + args[0]);
    lines.push_back("stitch " + args[0] + " " + args[1]);
  } else if (mode == "info") {
    if (args.empty()) return usage(err);
    for (const std::string& a : args) lines.push_back("info " + a);
  } else if (mode == "batch") {
    if (!args.empty()) return usage(err);
  } else {
    return usage(err);
  }
  // Names and paths hold no white space: they could not be told apart.
  for (const std::string& a : args) {
    if (a.find_first_of(" \t\r\n") != std::string::npos) return usage(err);
  }

  Engine engine(options, out);
  if (mode != "batch") {
    // The results are ignored on purpose: a failed command does not stop the next one, and allOk()
    // sums them up.
    for (const std::string& line : lines) engine.run(line);
    return engine.allOk() ? 0 : 1;
  }
  std::string line;
  // An int and not a char, so that EOF stays distinct from a byte of value 255.
  int c = 0;
  bool running = true;
  while (running && (c = std::fgetc(in)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    running = engine.run(line);
    line.clear();
  }
  // Runs a last line that has no newline at its end. After quit, running is false and nothing more
  // is run.
  if (running && !line.empty()) engine.run(line);
  return engine.allOk() ? 0 : 1;
}
