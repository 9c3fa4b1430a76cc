/*
 * Defines the interface's destructor out of line, so its vtable and type information are emitted
 * in this library.
 */
#include "foundation/ZorvaBroadcaster.h"

namespace zorva {

ZorvaBroadcaster::~ZorvaBroadcaster() = default;

}  // namespace zorva
