// The media HAL's service launcher: publishes the passthrough implementation
// of vendor.norwell.hardware.mms@1.5::IMms as "default" on the hardware
// service manager and serves it on the HIDL RPC thread pool.
#ifndef VENDOR_MMS_SERVICE_H
#define VENDOR_MMS_SERVICE_H

// The program's work; answers its exit status.  Joins the thread pool for
// good once the service is registered.
int mms_service_main();

#endif
