// The core learns its controller's address and secret from the profile file, written for its
// owner's eyes only: a command line or an environment is readable by every local user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace varnix::daemon {

// `profile` with its top-level "external-controller" and "secret" replaced by the run's: the
// controller on 127.0.0.1:`port` with `secret`. Done on the text, line by line, so the daemon never
// builds a document from a caller's YAML: a profile must be one mapping in block style, as every
// profile of this family is; anything else is refused (HttpStatus 400).
errors::Result<std::string> WithController(std::string_view profile, std::uint16_t port,
                                           std::string_view secret);

}  // namespace varnix::daemon
