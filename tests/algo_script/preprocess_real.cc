// The real frame preprocessing under another name: the stand-in's preProcess
// answers from the script or forwards here.
#define preProcess quillon_real_preProcess
#include "quillon_preprocess.cc"
