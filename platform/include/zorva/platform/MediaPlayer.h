#pragma once

// A media player for HTTP Live Streaming addresses: the HLS fallback player's
// player, item and layer folded into one object.
//
//   std::string error;
//   auto player = MediaPlayer::make("https://host/live.m3u8", {}, &error);
//   view->insertLayer(player->layer(), 0);
//   player->setEventHandler([](MediaPlayerEvent event, const std::string& message) { ... });
//   player->play();
//   ...
//   player->stop();
//
// Only http:// and https:// addresses are played; any other address is refused
// by make() before the demuxer sees it, and every request the demuxer makes
// (playlists, segments, keys) is checked the same way and limited to the
// http, https, tcp, tls and crypto protocols. Certificates are verified against
// the system's CA bundle or MediaPlayerOptions::caFile.
//
// Threads: a demux thread reads the playlist and segments and decodes the
// audio; a video thread decodes the pictures and shows each one in the layer
// when its time comes. Video follows the audio output's clock, or, without an
// audio stream or output, presentation time against the monotonic clock. The
// packet and sample queues between them are bounded.
//
// Events (ready, failed, stalled, ended) reach the handler on the main queue, never
// on the player's threads, so the handler may call stop(). Every operation may
// be called from any thread; stop() joins every thread the player started and
// returns within about ioTimeout even while a request hangs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <zorva/platform/Export.h>
#include <zorva/platform/View.h>

namespace zorva::platform {

struct MediaPlayerOptions {
  // CA certificates (PEM) to verify https servers with; empty: the system bundle.
  std::string caFile;
  // Audio output device name (AudioOutput::make); empty: the default output.
  std::string audioDevice;
  // Longest wait for a connection or a read before the request fails.
  std::chrono::milliseconds ioTimeout{5000};
  // No new packet for this long once playing raises the stalled event (about
  // twice the usual segment target duration). A live playlist that stops
  // growing is reloaded until then.
  std::chrono::milliseconds stallTimeout{10000};
  // The clock (monotonic nanoseconds) stallTimeout is measured on; empty: the
  // system's monotonic clock. Tests give a clock of their own.
  std::function<int64_t()> stallClock;
  // Bounds on what is read and analysed to find the streams.
  int64_t probeSize = 2 * 1024 * 1024;
  std::chrono::milliseconds analyzeDuration{5000};
};

enum class MediaPlayerEvent {
  // The first picture (or, without video, the first audio) is decoded.
  ReadyToPlay,
  // Opening or reading failed (a request refused, a playlist or segment that
  // could not be loaded, nothing playable); the message says why.
  Failed,
  // No data arrived for stallTimeout while playing.
  Stalled,
  // The stream ended (a playlist with an end tag, read to its end) and its
  // last picture and sound have been played.
  Ended,
};

using MediaPlayerEventHandler = std::function<void(MediaPlayerEvent event, const std::string& message)>;

class ZORVA_EXPORT MediaPlayer {
 public:
  // Whether address is one the player accepts: http:// or https:// followed by a host.
  static bool isPlayableAddress(std::string_view address);

  // Null, with the reason in *error, for an address isPlayableAddress refuses.
  // Nothing is opened until play().
  static std::unique_ptr<MediaPlayer> make(std::string address, MediaPlayerOptions options = {},
                                           std::string* error = nullptr);

  // Stops (as stop()); may run from the event handler.
  ~MediaPlayer();
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  const std::string& address() const;

  // The layer the pictures are shown in (contents gravity ResizeAspect).
  LayerRef layer() const;

  // Set before play(); events already queued for an older handler are dropped.
  void setEventHandler(MediaPlayerEventHandler handler);

  // Starts opening and playing; a second call resumes a paused player. Nothing
  // after stop().
  void play();
  // Holds audio and video where they are (the queues fill and then wait).
  void pause();
  // Ends playback: every thread is joined, the audio output closed and the layer
  // taken out of its view. Safe from any thread, repeatedly, and from the event
  // handler. No event is delivered once it returns.
  void stop();

  // 0 to 1 (values outside are clamped); applied at once to the audio output.
  void setVolume(float volume);
  float volume() const;
  void setMuted(bool muted);
  bool isMuted() const;

  bool isReady() const;
  // Pictures shown in the layer so far.
  uint64_t framesRendered() const;
  // Presentation time (seconds) of the last picture shown; negative before the first.
  double lastFrameTime() const;

  struct Core;

 private:
  explicit MediaPlayer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace zorva::platform
