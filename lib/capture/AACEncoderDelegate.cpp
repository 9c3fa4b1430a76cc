/*
 * Gives the encoder delegate interface its out-of-line, defaulted destructor.
 */
#include "zorva/capture/AACEncoderDelegate.h"

namespace zorva {

AACEncoderDelegate::~AACEncoderDelegate() = default;

}  // namespace zorva
