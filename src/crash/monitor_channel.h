// What the application and its crash-output monitor ("varnix-monitor") agree on. The monitor
// reads the application's standard error on its standard input and passes it on to its own
// standard error. On kExitNoteFd it reads the note the application leaves when it ends by itself:
// "exit <status>\n". Only the application holds the other end of that channel (its copy is closed
// on exec), so the channel's end tells the monitor that the application is gone.
#pragma once

namespace varnix::crash {

inline constexpr const char* kMonitorProgram = "varnix-monitor";
inline constexpr int kExitNoteFd = 3;

}  // namespace varnix::crash
