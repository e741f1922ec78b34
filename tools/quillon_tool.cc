// quillon-tool: the second algorithm driven from image files, in the batch
// language and answer lines of fp-engine.
//
// Every mode is a short list of batch commands run by one interpreter.  A
// capture is a 96 x 96 window; unless --direct is given it becomes a finger
// frame of the second sensor's frame model, goes through the preprocessing
// against a fresh calibration, and the 8-bit image the host would choose is
// handed to the algorithm with the difference image beside it.
#include "quillon_tool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fp_pgm.h"
#include "quillon_calib_record.h"
#include "quillon_feature.h"
#include "quillon_heap.h"
#include "quillon_interface.h"
#include "quillon_pack.h"
#include "quillon_preprocess.h"
#include "quillon_presence.h"
#include "quillon_quality.h"
#include "sensorhost/frame_model.h"

namespace {

constexpr int kSide = 96;
// Handed to registerImage() as its overlap threshold for every enrolment capture.
constexpr int32_t kOverlapThre = 80;
constexpr int32_t kHostChip = kChipIsFloating;

struct Options {
  bool direct = false;
  bool learn = false;
  // Upper limit for the session's nUsedNum in an enrolment; the command line accepts 1 to 20.
  int32_t steps = 13;
};

// A template kept by name: its stored bytes and, while learning, the live
// template.
struct Kept {
  // While live is set these bytes may lag behind it. save() and switching learning off bring them
  // up to date.
  std::vector<uint8_t> bytes;
  // Owned by this entry and freed in drop(), keep(), setLearn() or the destructor. Null means that
  // each comparison parses bytes afresh.
  GR_Template* live = nullptr;
};

// One capture ready for the algorithm.
struct Capture {
  fp_tools::ImageError error = fp_tools::ImageError::none;
  std::vector<uint8_t> image, diff;
  // img.buffer points into image, so a Capture may be moved but not copied and then outlive its
  // source: the copy would still point at the old pixels.
  quillonImage img{};
};

// Runs one command line at a time against the named templates in kept_. Commands that take
// captures drop calibration_ first, so a result does not depend on what earlier commands did to
// the calibration. Templates alone carry state from one command to the next.
class Tool {
 public:
  Tool(const Options& options, std::FILE* out) : options_(options), out_(out) {
    // Makes the figures of the stats command start with this tool.
    GR_resetHeapStats();
  }
  ~Tool() {
    for (auto& [name, k] : kept_) FreeTemplate(&k.live);
    calibration_.reset();
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool allOk() const { return all_ok_; }

  // Returns false only for quit. A failed command still returns true, so the caller goes on with
  // the next line and learns of the failure from allOk(). Blank lines and lines starting with "#"
  // give no answer line.
  bool run(const std::string& line) {
    const std::vector<std::string> w = fp_tools::splitWords(line);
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
      identify("verify", w[1], {w[2]});
    } else if (cmd == "identify" && n >= 3) {
      identify("identify", w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    } else if (cmd == "stitch" && n == 3) {
      stitch(w[1], w[2]);
    } else if (cmd == "info" && n == 2) {
      info(w[1]);
    } else if (cmd == "learn" && n == 2 && (w[1] == "on" || w[1] == "off")) {
      setLearn(w[1] == "on");
      ok("learn " + w[1]);
    } else if (cmd == "stats" && n == 1) {
      const GrHeapStats s = GR_heapStats();
      ok("stats templates=" + std::to_string(kept_.size()) + " heap_used=" +
         std::to_string(s.liveBytes) + " heap_peak=" + std::to_string(s.peakBytes));
    } else if (cmd == "quit" && n == 1) {
      ok("quit");
      return false;
    } else {
      // A known command with the wrong number of words ends here as well.
      error(cmd, n >= 2 ? w[1] : "", "unknown-command");
    }
    return true;
  }

 private:
  // Flushed at once, so a program driving the batch mode through pipes can wait for each answer.
  void ok(const std::string& text) {
    std::fprintf(out_, "ok %s\n", text.c_str());
    std::fflush(out_);
  }
  // Returns void so that commands can leave with "return error(...)". The failure mark set here is
  // not cleared again.
  void error(const std::string& cmd, const std::string& arg, const char* reason) {
    all_ok_ = false;
    if (arg.empty())
      std::fprintf(out_, "error %s %s\n", cmd.c_str(), reason);
    else
      std::fprintf(out_, "error %s %s %s\n", cmd.c_str(), arg.c_str(), reason);
    std::fflush(out_);
  }

  // A fresh calibration of the frame model's empty sensor.
  bool calibrate() {
    // The preprocessing and presence code keep state outside the calibration record, so a zeroed
    // record alone would not be a fresh start.
    quillonResetPreProcessState();
    quillonResetPresenceState();
    calibration_ = std::make_unique<calibrationPara>();
    std::memset(calibration_.get(), 0, sizeof(calibrationPara));
    std::vector<uint16_t> bg = model_.background();
    // Starts at 0 so that the test for 1 below passes only if preProcess() itself reported that
    // kind for the empty frame.
    int32_t kind = 0;
    return preProcess(bg.data(), kFrameBytes, calibration_.get(), kHostChip, &kind, 700) ==
               GR_SUCCESS &&
           kind == 1;
  }

  // The capture an image argument names: the window itself with --direct,
  // else the image the host chooses after the preprocessing.
  Capture capture(const std::string& text) {
    Capture c;
    fp_tools::GreyImage image;
    c.error = fp_tools::loadImage(text, false, &image);
    if (c.error != fp_tools::ImageError::none) return c;
    if (image.rows != kSide || image.cols != kSide) {
      c.error = fp_tools::ImageError::bad_image;
      return c;
    }
    if (options_.direct) {
      c.image = image.pixels;
      // Without preprocessing there is no difference image, so every pixel gets the constant 40.
      c.diff.assign(size_t(kSide * kSide), 40);
    } else {
      if (!calibration_ && !calibrate()) {
        c.error = fp_tools::ImageError::bad_image;
        return c;
      }
      std::vector<uint16_t> frame = model_.finger(image.pixels);
      int32_t kind = 1;
      if (preProcess(frame.data(), kFrameBytes, calibration_.get(), kHostChip, &kind, 700) !=
          GR_SUCCESS) {
        c.error = fp_tools::ImageError::bad_image;
        return c;
      }
      const calibrationPara* r = calibration_.get();
      // The strip flag wins over the frame count. With the flag off, frameNum1 of 10 still takes
      // sito_col_Bmp and 11 takes dataBmp.
      const uint8_t* bmp = r->nisHandleCrossStripFlag == 1 ? r->sito_row_Bmp
                           : r->frameNum1 <= 10           ? r->sito_col_Bmp
                                                          : r->dataBmp;
      // Copied out of the record, because the next frame is processed into the same record and the
      // next command frees it.
      c.image.assign(bmp, bmp + kSide * kSide);
      c.diff.assign(r->diffBmp, r->diffBmp + kSide * kSide);
    }
    // Set only now that image has its final size; a later resize would leave the pointer dangling.
    c.img.buffer = c.image.data();
    c.img.layout = {kSide, kSide, 8, 1, 0};
    c.img.ability = 1;
    c.img.CT = 1;
    return c;
  }

  // The length is asked for first and the buffer then filled. An empty result is the failure sign,
  // which the callers report as "memory".
  static std::vector<uint8_t> packed(const GR_Template* t) {
    std::vector<uint8_t> b(GainReduceTemplateDataedLen(t));
    if (b.empty() || ReduceTemplateData(t, b.data()) != GR_SUCCESS) b.clear();
    return b;
  }

  // The template to compare with: the live one while learning, else a
  // fresh copy read from the bytes (released by release()).
  GR_Template* templateOf(Kept* k, GR_UNUSUAL_U* r) {
    *r = GR_SUCCESS;
    // This one is borrowed from the entry, while the parsed copy below belongs to the caller. Both
    // go back through release(), which tells them apart.
    if (k->live) return k->live;
    GR_Template* t = nullptr;
    *r = IncreaseTemplateData(k->bytes.data(), uint32_t(k->bytes.size()), &t);
    return *r == GR_SUCCESS ? t : nullptr;
  }
  // Comparing with k->live keeps the entry's own template alive, so callers can release whatever
  // templateOf() gave them.
  static void release(Kept* k, GR_Template* t) {
    if (t && t != k->live) FreeTemplate(&t);
  }
  static const char* reasonOf(GR_UNUSUAL_U r) { return r == GR_NO_MEMORY ? "memory" : "refused"; }

  // Takes over live. An older template of that name is freed and erased first, since emplace()
  // would leave an existing entry unchanged and the new template would be lost.
  void keep(const std::string& name, std::vector<uint8_t> bytes, GR_Template* live) {
    auto it = kept_.find(name);
    if (it != kept_.end()) {
      FreeTemplate(&it->second.live);
      kept_.erase(it);
    }
    Kept k;
    k.bytes = std::move(bytes);
    k.live = live;
    kept_.emplace(name, std::move(k));
  }

  // The file is parsed even when learning is off, which proves it usable and yields the count. A
  // file that fails leaves an earlier template of the same name in place.
  void load(const std::string& name, const std::string& file) {
    std::vector<uint8_t> bytes;
    if (!fp_tools::readFile(file, &bytes) || bytes.size() > UINT32_MAX)
      return error("load", name, "unreadable");
    GR_Template* t = nullptr;
    const GR_UNUSUAL_U r = IncreaseTemplateData(bytes.data(), uint32_t(bytes.size()), &t);
    if (r != GR_SUCCESS) return error("load", name, reasonOf(r));
    const uint32_t count = t->pFingerTemplate->g_fpTemplateNum;
    // Noted here because bytes is moved away before the answer is printed.
    const size_t size = bytes.size();
    // keep() receives t next, so this relies on FreeTemplate() setting it to null.
    if (!options_.learn) FreeTemplate(&t);
    keep(name, std::move(bytes), t);
    ok("load " + name + " count=" + std::to_string(count) + " bytes=" + std::to_string(size));
  }

  // Feeds the images to one registration session, packs the result and keeps it under name.
  // Nothing is kept unless all of this succeeds, so a failed enrolment does not replace an older
  // template.
  void enrol(const std::string& name, const std::vector<std::string>& images) {
    REGISTER_STANDARD* s = beginRegister();
    if (!s) return error("enrol", name, "memory");
    calibration_.reset();
    // Closes the session on every way out. EndRegister() takes the gained template along with the
    // session, so it is fetched first.
    auto end = [&] {
      GR_Template* h = nullptr;
      registerGainTemplate(s, &h);
      EndRegister(&s, &h);
    };
    for (const std::string& image : images) {
      // Images beyond the limit are skipped without an image line. Only what the session counts in
      // nUsedNum uses up a step, so more images than steps may be tried.
      if (s->nUsedNum >= options_.steps) break;
      Capture c = capture(image);
      if (c.error != fp_tools::ImageError::none) {
        end();
        return error("enrol", name, fp_tools::imageReason(c.error));
      }
      quillonQuaScore q{};
      int32_t update = 0, overlap = 0;
      GR_UNUSUAL_U r = quillon_Reg_ComputeFtr(&c.img, s);
      if (r == GR_SUCCESS) r = registerImage(s, &c.img, c.diff.data(), &q, &update, &overlap, 0,
                                             kOverlapThre);
      // Lack of memory ends the enrolment; other refusals just appear as the result number on the
      // image line, and the next image is tried.
      if (r == GR_NO_MEMORY) {
        end();
        return error("enrol", name, "memory");
      }
      std::fprintf(out_, "image %s result=%d quality=%u area=%u overlap=%d progress=%d count=%u\n",
                   image.c_str(), int(r), q.quality, q.nValidArea, overlap, s->nSchedule,
                   s->pStandardData->pFingerTemplate->pFingerTemplate->g_fpTemplateNum);
      std::fflush(out_);
    }
    GR_Template* h = nullptr;
    registerGainTemplate(s, &h);
    std::vector<uint8_t> bytes = packed(h);
    const fingerTemplateDetails* t = h->pFingerTemplate;
    // Built before end(), because t points into the session's template.
    const std::string line = "enrol " + name + " count=" + std::to_string(t->g_fpTemplateNum) +
                             " transforms=" + std::to_string(t->g_gAffineMatrixNum) +
                             " bytes=" + std::to_string(bytes.size());
    end();
    if (bytes.empty()) return error("enrol", name, "memory");
    GR_Template* live = nullptr;
    if (options_.learn) {
      // The live template is parsed from the packed bytes, so it shares nothing with the session
      // that has ended.
      const GR_UNUSUAL_U r = IncreaseTemplateData(bytes.data(), uint32_t(bytes.size()), &live);
      if (r != GR_SUCCESS) return error("enrol", name, reasonOf(r));
    }
    keep(name, std::move(bytes), live);
    ok(line);
  }

  void save(const std::string& name, const std::string& file) {
    auto it = kept_.find(name);
    if (it == kept_.end()) return error("save", name, "unknown-template");
    Kept& k = it->second;
    // Writes out what was learned so far. If packing fails, the earlier bytes stay and no file is
    // written.
    if (k.live) {
      std::vector<uint8_t> bytes = packed(k.live);
      if (bytes.empty()) return error("save", name, "memory");
      k.bytes = std::move(bytes);
    }
    if (!fp_tools::writeFile(file, k.bytes.data(), k.bytes.size()))
      return error("save", name, "unreadable");
    ok("save " + name + " " + file + " bytes=" + std::to_string(k.bytes.size()));
  }

  void drop(const std::string& name) {
    auto it = kept_.find(name);
    if (it == kept_.end()) return error("drop", name, "unknown-template");
    FreeTemplate(&it->second.live);
    kept_.erase(it);
    ok("drop " + name);
  }

  // verify (one name) and identify (several): the templates in the given
  // order, as recognition tries candidates.
  void identify(const char* cmd, const std::string& probe, const std::vector<std::string>& names) {
    // All names are looked up before the capture is made, so an unknown one costs no work. The
    // pointers stay valid because a map does not move its entries and none is added or erased
    // here.
    std::vector<Kept*> order;
    for (const std::string& name : names) {
      auto it = kept_.find(name);
      if (it == kept_.end()) return error(cmd, probe, "unknown-template");
      order.push_back(&it->second);
    }
    calibration_.reset();
    Capture c = capture(probe);
    if (c.error != fp_tools::ImageError::none) return error(cmd, probe, fp_tools::imageReason(c.error));
    const bool verify = std::strcmp(cmd, "verify") == 0;
    const std::string head = std::string(cmd) + " " + probe + (verify ? " " + names[0] : "");
    G_LEARN_Data* l = beginRecognition();
    if (!l) return error(cmd, probe, "memory");
    GR_UNUSUAL_U r = quillon_Rec_ComputeFtr(&c.img, l);
    if (r != GR_SUCCESS) {
      EndRecognition(&l);
      return error(cmd, probe, "memory");
    }
    // A capture without key points is an answer, not an error: it prints decision=refused and
    // leaves the exit status alone.
    if (l->pFpFtr->pFingerFeature->keyPointNum <= 0) {
      EndRecognition(&l);
      return ok(head + " decision=refused" + (verify ? "" : " template=-") +
                " score=0 update=-1 patch=-1");
    }
    std::vector<GR_Template*> cands;
    for (Kept* k : order) {
      GR_Template* t = templateOf(k, &r);
      if (!t) {
        // cands is shorter than order at this point; equal indexes still belong together, so just
        // the templates obtained so far are released.
        for (size_t i = 0; i < cands.size(); ++i) release(order[i], cands[i]);
        EndRecognition(&l);
        return error(cmd, probe, reasonOf(r));
      }
      cands.push_back(t);
    }
    int32_t which = -1, patch = -1, score = 0, isupdate = -1;
    // which comes back as an index into cands, and therefore also into names.
    r = quillonRecognition(l->pFpFtr, l->pMatchInfor, cands.data(), uint32_t(cands.size()), &which,
                           &patch, &score, &isupdate);
    // Learning needs a match as well as an update value other than -1. It changes the live
    // templates in place, so the next probe already meets the learned state.
    if (r == GR_SUCCESS && options_.learn && score > 0 && isupdate != -1)
      r = quillonLearn(&c.img, l->pFpFtr, l->pMatchInfor, cands.data(), which, patch, isupdate);
    // Released before r is checked, so a failed comparison gives its copies back too.
    for (size_t i = 0; i < cands.size(); ++i) release(order[i], cands[i]);
    EndRecognition(&l);
    if (r != GR_SUCCESS) return error(cmd, probe, "memory");
    const bool match = score > 0;
    // The score alone decides: above 0 is a match. identify names the matching template or "-",
    // while verify has its one name in head already.
    ok(head + " decision=" + (match ? "match" : "no-match") +
       (verify ? "" : " template=" + (match ? names[size_t(which)] : std::string("-"))) +
       " score=" + std::to_string(score) + " update=" + std::to_string(isupdate) +
       " patch=" + std::to_string(patch));
  }

  void stitch(const std::string& name, const std::string& file) {
    auto it = kept_.find(name);
    if (it == kept_.end()) return error("stitch", name, "unknown-template");
    GR_UNUSUAL_U r;
    GR_Template* t = templateOf(&it->second, &r);
    if (!t) return error("stitch", name, reasonOf(r));
    // The stitched image belongs to the template, so its pixels are copied into px before
    // release().
    const gIpImage* m = t->pFingerTemplate->sticth_info.stitch_im;
    std::vector<uint8_t> px;
    int rows = 0, cols = 0;
    if (m) {
      rows = m->rows;
      // m->cols counts bytes, each holding 8 pixels.
      cols = m->cols * 8;
      px.resize(size_t(rows) * cols);
      // The lowest bit is the leftmost pixel: x = 10 reads byte 1 of the row, bit 2. Set bits
      // become 255 and clear ones 0.
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
          px[size_t(y) * cols + x] = (m->data[y * m->cols + x / 8] >> (x % 8)) & 1 ? 255 : 0;
    }
    release(&it->second, t);
    // Covers a template without a stitched image as well as one of size zero.
    if (px.empty()) return error("stitch", name, "refused");
    if (!fp_tools::writePgm(file, px.data(), rows, cols)) return error("stitch", name, "unreadable");
    ok("stitch " + name + " " + file + " rows=" + std::to_string(rows) +
       " cols=" + std::to_string(cols));
  }

  void info(const std::string& image) {
    calibration_.reset();
    Capture c = capture(image);
    if (c.error != fp_tools::ImageError::none) return error("info", image, fp_tools::imageReason(c.error));
    int32_t quality = 0, area = 0;
    const GR_UNUSUAL_U r = GainQua(&c.img, c.diff.data(), &quality, &area);
    // Other results than these two are let through, so a poor image still gets its info line.
    if (r == GR_NO_MEMORY || r == GR_BAD_PARAM) return error("info", image, "memory");
    // The features are computed on a copy, which is freed before p is tested so that both outcomes
    // release it.
    gIpImage* copy = quillonImageCopy(&c.img);
    gTemplate* p = copy ? ComputeFeature(copy) : nullptr;
    freeMatData(copy);
    if (!p) return error("info", image, "memory");
    const int32_t kpts = p->keyPointNum;
    deleteFeature(&p);
    ok("info " + image + " rows=" + std::to_string(kSide) + " cols=" + std::to_string(kSide) +
       " kpts=" + std::to_string(kpts) + " area=" + std::to_string(area) +
       " quality=" + std::to_string(quality));
  }

  // Turning learning off keeps each template's learned state as its bytes.
  void setLearn(bool on) {
    // Switching on twice would otherwise parse every template again and lose the live ones.
    if (on == options_.learn) return;
    for (auto& [name, k] : kept_) {
      if (on) {
        GR_Template* t = nullptr;
        // A template that cannot be parsed keeps live null, and templateOf() then tries its bytes
        // at each use.
        if (IncreaseTemplateData(k.bytes.data(), uint32_t(k.bytes.size()), &t) == GR_SUCCESS)
          k.live = t;
      } else if (k.live) {
        std::vector<uint8_t> bytes = packed(k.live);
        if (!bytes.empty()) k.bytes = std::move(bytes);
        // A null live is what marks learning as off for this entry, so FreeTemplate() has to clear
        // the pointer.
        FreeTemplate(&k.live);
      }
    }
    options_.learn = on;
  }

  Options options_;
  // Borrowed from the caller and not closed here.
  std::FILE* out_;
  sensorhost::FrameModel model_;
  // Null means that the next capture without --direct must calibrate first.
  std::unique_ptr<calibrationPara> calibration_;
  std::map<std::string, Kept> kept_;
  bool all_ok_ = true;
};

int usage(std::FILE* err) {
  std::fprintf(err,
               "usage: quillon-tool enrol [--direct] [--steps N] TEMPLATE IMAGE...\n"
               "       quillon-tool identify [--direct] [--learn] TEMPLATE... -- PROBE...\n"
               "       quillon-tool stitch TEMPLATE OUT.pgm\n"
               "       quillon-tool info [--direct] IMAGE...\n"
               "       quillon-tool batch [--direct] [--steps N] < COMMANDS\n"
               "IMAGE is FILE (binary PGM) or FILE@TOP,LEFT,ROWS,COLS, 96 x 96\n");
  return 2;
}

// The whole text must be a number from 1 to 20. Overlong numbers are refused too, as strtol() then
// returns its limit, which is out of range.
bool parseInt(const char* s, int32_t* v) {
  char* end = nullptr;
  const long x = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || x < 1 || x > 20) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

}  // namespace

// Checks the arguments completely, turns them into batch lines and only then creates the tool.
// Returns 0 when every command succeeded, 1 when one failed and 2 for a wrong command line.
int quillonToolRun(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  if (argc < 2) return usage(err);
  const std::string mode = argv[1];
  Options options;
  std::vector<std::string> args;
  bool seen_dashes = false;
  size_t dashes = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (!seen_dashes && a == "--direct" && mode != "stitch") {
      options.direct = true;
    } else if (!seen_dashes && a == "--learn" && mode == "identify") {
      options.learn = true;
    } else if (!seen_dashes && a == "--steps" && (mode == "enrol" || mode == "batch")) {
      if (++i >= argc || !parseInt(argv[i], &options.steps)) return usage(err);
    } else if (a == "--" && mode == "identify" && !seen_dashes) {
      // From here on words are plain arguments, so a probe's name may begin with "--". dashes
      // remembers how many templates came before.
      seen_dashes = true;
      dashes = args.size();
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && !seen_dashes) {
      return usage(err);
    } else {
      args.push_back(a);
    }
  }
  std::vector<std::string> lines;
  // Puts a space before each word, so the result can follow a name directly: words 1 to 3 of a, b,
  // c give " b c".
  auto join = [](const std::vector<std::string>& v, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += " " + v[i];
    return s;
  };
  if (mode == "enrol") {
    if (args.size() < 2) return usage(err);
    // The file path doubles as the template's name, which is why the save line repeats it.
    lines.push_back("enrol " + args[0] + join(args, 1, args.size()));
    lines.push_back("save " + args[0] + " " + args[0]);
  } else if (mode == "identify") {
    // There must be a name on both sides: "a b -- p" gives dashes 2 of 3 arguments and passes.
    if (!seen_dashes || dashes == 0 || dashes == args.size()) return usage(err);
    // Each template is loaded once and serves all probes. With --learn, earlier probes can thus
    // affect later ones, but no save line is made, so the files stay unchanged.
    for (size_t i = 0; i < dashes; ++i) lines.push_back("load " + args[i] + " " + args[i]);
    for (size_t i = dashes; i < args.size(); ++i)
      lines.push_back("identify " + args[i] + join(args, 0, dashes));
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
  // The interpreter splits lines at white space, so a path containing any would fall apart into
  // several words.
  for (const std::string& a : args)
    if (a.find_first_of(" \t\r\n") != std::string::npos) return usage(err);

  Tool tool(options, out);
  if (mode != "batch") {
    // A failed line does not stop the later ones.
    for (const std::string& line : lines) tool.run(line);
    return tool.allOk() ? 0 : 1;
  }
  std::string line;
  int c = 0;
  bool running = true;
  // Tested before reading, so nothing after the line with quit is taken from in.
  while (running && (c = std::fgetc(in)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    running = tool.run(line);
    line.clear();
  }
  // Runs a last line that has no line feed, but not after quit.
  if (running && !line.empty()) tool.run(line);
  return tool.allOk() ? 0 : 1;
}
