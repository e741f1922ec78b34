// Sensor, calibration and diagnostic commands of the second TA.
#include "tfp_commands.h"

void tfp_cmd_init(send_cmd*, rsp_cmd*) {}
void tfp_cmd_setmode(send_cmd*, rsp_cmd*) {}
void tfp_cmd_esd_check(send_cmd*, rsp_cmd*) {}
void tfp_cmd_drivertest(send_cmd*, rsp_cmd*) {}
void tfp_cmd_detect_finger(send_cmd*, rsp_cmd*) {}
void tfp_cmd_refresh_bg(send_cmd*, rsp_cmd*) {}
void tfp_cmd_get_quality(send_cmd*, rsp_cmd*) {}
void tfp_cmd_capture_image(send_cmd*, rsp_cmd*) {}
void tfp_cmd_esd_start(send_cmd*, rsp_cmd*) {}
void tfp_cmd_do_capture_image(send_cmd*, rsp_cmd*) {}

void tfp_sensor_cmds_reset() {}
