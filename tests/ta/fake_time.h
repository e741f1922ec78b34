// Test stand-in for the time library's uptime export, on the host clock.
#pragma once

// A non-zero result makes every clock read fail with it.
void fake_time_fail(int result);
