// What the application and its crash-output monitor ("varnix-monitor") agree on. The monitor
// reads the application's standard error on its standard input and passes it on to its own
// standard error. On kExitNoteFd it reads the notes the application leaves, one line each: the
// system proxy switched on or off by it (kProxyOnNote, kProxyOffNote), and "exit <status>\n" when
// it ends by itself. Only the application holds the other end of that channel (its copy is closed
// on exec), so the channel's end tells the monitor that the application is gone; an application
// gone without a successful exit while its system proxy is on gets the proxy switched off by the
// monitor, so the desktop keeps a working network.
#pragma once

namespace varnix::crash {

inline constexpr const char* kMonitorProgram = "varnix-monitor";
inline constexpr int kExitNoteFd = 3;
inline constexpr const char* kProxyOnNote = "proxy on\n";
inline constexpr const char* kProxyOffNote = "proxy off\n";

}  // namespace varnix::crash
