// The real presence tests under other names: the stand-in's isFingerDown and
// isHandleCrossStrip answer from the script or forward here.
#define isFingerDown quillon_real_isFingerDown
#define isHandleCrossStrip quillon_real_isHandleCrossStrip
#include "quillon_presence.cc"
