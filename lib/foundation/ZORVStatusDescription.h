#pragma once

// Pieces of the status descriptions shared by the broadcast and player statuses.

#include <optional>
#include <string>

#include "zorva/foundation/ZORVError.h"

namespace zorva::detail {

// The text an error shows the user: its description, or, for an error that
// carries none, "The operation couldn't be completed. (<domain> error <code>.)".
std::string statusErrorLocalizedDescription(const Error& error);

// ", error is "<localized description>" (code = <code>)" for an error, else "".
// The code is printed as a signed number.
std::string statusErrorText(const std::optional<Error>& error);

}  // namespace zorva::detail
