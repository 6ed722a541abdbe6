// The publisher's signature of an update package: checked by the app after the download, and
// again by the daemon's install step on the root side, on the bytes it installs.
#pragma once

#include <string_view>

#include "errors/errors.h"

namespace varnix::upgrade {

// Whether `signature_base64` is a valid Ed25519 signature of `data` by `public_key_base64`.
errors::Status VerifySignature(std::string_view data, std::string_view signature_base64,
                               std::string_view public_key_base64);

}  // namespace varnix::upgrade
