// Enrolment commands of the second TA.
#include "tfp_commands.h"

int32_t gUsedRegNum = 13;
uint32_t gRegisterCount = 0;

void tfp_cmd_regidter(send_cmd*, rsp_cmd*) {}
void tfp_cmd_cancel_regidter(send_cmd*, rsp_cmd*) {}
void tfp_cmd_saveregister(send_cmd*, rsp_cmd*) {}
void tfp_end_register_session() {}

void tfp_enroll_reset() {
  gUsedRegNum = 13;
  gRegisterCount = 0;
}
