// vendor.norwell.hardware.mms@1.5-service: no arguments.
#include "service.h"

int main() { return mms_service_main(); }
