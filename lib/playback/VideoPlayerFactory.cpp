#include "playback/VideoPlayerFactory.h"

namespace zorva {

VideoPlayer::~VideoPlayer() = default;

std::shared_ptr<VideoPlayer> VideoPlayerFactory::makePlayer(uint64_t) {
  // The OpenGL ES renderer comes with the views; until then frames are only counted.
  return nullptr;
}

}  // namespace zorva
