// Small process-wide helpers: a free port and a secret for the core's controller, restarting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"

namespace varnix::os {

// Opens a TCP listener on `ip` (IPv4 dotted text) at `port` (0: the system picks one), closes it
// at once and returns the port it had: a way to ask whether a port is free right now.
errors::Result<std::uint16_t> ListenOnce(const std::string& ip, std::uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago; nothing reserves it afterwards.
std::uint16_t PickPort();

// 32 lowercase hexadecimal characters: a random (version 4) UUID without its hyphens.
std::string GeneratePassword();

// Starts a new instance of the application (current environment) without waiting; a start
// failure is ignored. The caller exits right after.
void Restart();
// Ends the application the normal way (as a termination signal does: every shutdown step runs),
// and has a new instance started once it has (see RestartRequested).
void RestartAfterQuit();
// Whether the ending application is to start a new instance when its shutdown is done.
bool RestartRequested();
// The arguments Restart passes: none unless set at start-up (the dev host passes the address it
// serves on, so that the page finds the new instance where the old one was).
void SetRestartArguments(std::vector<std::string> args);

}  // namespace varnix::os
