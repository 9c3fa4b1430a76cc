#pragma once

// VideoPlayerFactory: the renderer for a rendering method (the configuration's
// videoRenderingMethod: 1 auto, 2 Metal, 3 Metal sRGB, 4 OpenGL). Every method
// gets the OpenGL ES renderer.

#include <cstdint>
#include <memory>

#include <zorva/platform/Export.h>

#include "playback/VideoPlayer.h"

namespace zorva {

class ZORVA_EXPORT VideoPlayerFactory {
 public:
  VideoPlayerFactory() = delete;
  static std::shared_ptr<VideoPlayer> makePlayer(uint64_t renderingMethod);
};

}  // namespace zorva
