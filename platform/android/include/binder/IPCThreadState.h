#ifndef FP_ANDROID_BINDER_IPCTHREADSTATE_H
#define FP_ANDROID_BINDER_IPCTHREADSTATE_H
#include "binder/ProcessState.h"
#endif
