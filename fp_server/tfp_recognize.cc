// Recognition and template update commands of the second TA.
#include "tfp_commands.h"

Recognize_Info_t gRecogResult = {-1, -1, 0, -1};
uint32_t gRecognizeCount = 0;
uint64_t gLastRecognizeTimetamp = 0;

void tfp_cmd_recognize(send_cmd*, rsp_cmd*) {}
void tfp_cmd_update_template(send_cmd*, rsp_cmd*) {}
void tfp_end_recognition_session() {}

void tfp_recognize_reset() {
  gRecogResult = {-1, -1, 0, -1};
  gRecognizeCount = 0;
  gLastRecognizeTimetamp = 0;
}
