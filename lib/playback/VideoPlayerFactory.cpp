/*
 * Makes the renderer for a rendering method, which is ignored: each call returns a new
 * GLKVideoPlayer.
 */
#include "playback/VideoPlayerFactory.h"

#include "playback/GLKVideoPlayer.h"

namespace zorva {

VideoPlayer::~VideoPlayer() = default;

std::shared_ptr<VideoPlayer> VideoPlayerFactory::makePlayer(uint64_t) { return std::make_shared<GLKVideoPlayer>(); }

}  // namespace zorva
