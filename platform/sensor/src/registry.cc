// The chip families with a plugin, and the TA program's chip from the host
// settings.
#include <stdlib.h>

#include "l4host/clock.h"
#include "sensorhost/chip.h"
#include "sensorhost/chip5701.h"
#include "sensorhost/chip5741.h"
#include "sensorhost/chip5731.h"
#include "sensorhost/chip96.h"
#include "sensorhost/chip577x.h"
#include "sensorhost/mcu57.h"
#include "teehost/tee_host.h"

namespace sensorhost {
namespace {

// The factories share one signature so that the table below can point to them. This one leaves the
// chip's configuration at its defaults.
std::shared_ptr<Chip> make_mcu(uint16_t id, Scene scene) {
  return std::make_shared<McuChip>(id, std::move(scene));
}
std::shared_ptr<Chip> make_5701(uint16_t id, Scene scene) {
  return std::make_shared<Chip5701>(id, std::move(scene));
}
std::shared_ptr<Chip> make_5741(uint16_t id, Scene scene) {
  return std::make_shared<Chip5741>(id, std::move(scene));
}
std::shared_ptr<Chip> make_5731(uint16_t id, Scene scene) {
  return std::make_shared<Chip5731>(id, std::move(scene));
}
std::shared_ptr<Chip> make_96(uint16_t id, Scene scene) {
  Chip96Config config;
  // The ids of this family in the table fit in one byte, so the cast loses nothing.
  config.id = uint8_t(id);
  return std::make_shared<Chip96>(id, std::move(scene), std::move(config));
}
std::shared_ptr<Chip> make_577x(uint16_t id, Scene scene) {
  return std::make_shared<Chip577x>(id, std::move(scene));
}

// One entry per chip id; a family's plugin adds its ids here.
struct Plugin {
  uint16_t chip_id;
  std::shared_ptr<Chip> (*make)(uint16_t chip_id, Scene scene);
};
// Lookups take the first match, so an id must appear once. Ids do not follow the family by number:
// 0x5733 is built by make_577x, 0x5731 by make_5731.
const Plugin kPlugins[] = {
    {0x5701, make_5701},
    {0x5711, make_5701},
    {0x5702, make_mcu},
    {0x5705, make_mcu},
    {0x5721, make_mcu},
    {0x5741, make_5741},
    {0x5731, make_5731},
    {0x54, make_96},
    {0x80, make_96},
    {0x88, make_96},
    {0x96, make_96},
    {0x98, make_96},
    {0x5771, make_577x},
    {0x5773, make_577x},
    {0x5781, make_577x},
    {0x5733, make_577x},
};

}  // namespace

// Returns null for an id without a plugin.
std::shared_ptr<Chip> make_chip(uint16_t chip_id, Scene scene) {
  for (const Plugin& p : kPlugins)
    if (p.chip_id == chip_id) return p.make(chip_id, std::move(scene));
  return nullptr;
}

// Membership is read from the factory in the table, so an id added with make_96 is accepted here
// without further change.
bool second_family_chip(uint16_t chip_id) {
  for (const Plugin& p : kPlugins)
    if (p.chip_id == chip_id) return p.make == make_96;
  return false;
}

// Gives null when the setting is absent, malformed, refused by accept or without a plugin. Null
// for accept lets every id through.
std::shared_ptr<Chip> chip_from_host_settings(bool (*accept)(uint16_t chip_id)) {
  const std::optional<std::string> s = teehost::setting("SENSOR");
  if (!s || s->empty()) return nullptr;
  char* end = nullptr;
  const unsigned long id = strtoul(s->c_str(), &end, 16);
  // The whole text must be hexadecimal and fit in 16 bits: "5702" passes, "57G2" stops at the G
  // and "15702" is too large.
  if (!end || *end != '\0' || id > 0xFFFF) return nullptr;
  // Refused before the clock is touched, so the program stays on real time.
  if (accept && !accept(uint16_t(id))) return nullptr;
  Scene scene;
  scene.file = teehost::device_folder() + "/sensor-scene";
  // The model's events follow the one clock: the program runs on virtual
  // time, as the tests do.
  l4host::clock::set_virtual(true, l4host::clock::now_ns());
  // The clock is already virtual when the chip is built, and goes back to real time if the id has
  // no plugin.
  std::shared_ptr<Chip> chip = make_chip(uint16_t(id), std::move(scene));
  if (!chip) {
    l4host::clock::set_virtual(false);
    return nullptr;
  }
  chip->transcript().set_enabled(false);
  return chip;
}

// On failure the bus and its transcript setting are left as they were.
std::shared_ptr<Chip> attach_from_host_settings(bool (*accept)(uint16_t chip_id)) {
  std::shared_ptr<Chip> chip = chip_from_host_settings(accept);
  if (!chip) return nullptr;
  teehost::spi_set_transcript(false);
  attach(chip);
  return chip;
}

std::shared_ptr<Chip> attach_from_host_settings() { return attach_from_host_settings(nullptr); }

}  // namespace sensorhost
