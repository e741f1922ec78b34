// Test stand-in for the time library's uptime export, on the host clock.
#pragma once

// A non-zero result makes every clock read fail with it.
void fake_time_fail(int result);
// When on, every clock read also writes a line to standard output through
// the task's console, as a chatty library would.
void fake_time_console_noise(bool on);
