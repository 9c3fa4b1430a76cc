/*
 * Defines the converter delegate's destructor out of line, as the default.
 */
#include "zorva/capture/AACConverterDelegate.h"

namespace zorva {

AACConverterDelegate::~AACConverterDelegate() = default;

}  // namespace zorva
