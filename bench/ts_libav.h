// libavformat's side of bench_ts: the same media through its mpegts muxer, written
// to memory through an avio write callback. Shared by bench_ts (timed against
// our packetizer) and count_ts (run under an instruction counter).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ts_media.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace tsbench {

// The avio write callback: it appends each buffer libavformat flushes to the Bytes sink passed as
// opaque and reports the whole size as written, so the muxer never sees a short write.
inline int writeToSink(void* opaque, uint8_t* buf, int size) {
  Bytes* sink = static_cast<Bytes*>(opaque);
  sink->insert(sink->end(), buf, buf + size);
  return size;
}

// Muxes frames into an MPEG-TS held in sink and returns its size, or 0 when the context, the
// header, a frame write or the trailer fails; both streams start with millisecond time bases to
// match Frame::ms.
inline size_t muxLibav(const std::vector<Frame>& frames, Bytes& sink) {
  sink.clear();
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr) < 0) return 0;
  AVStream* vs = avformat_new_stream(oc, nullptr);
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  vs->codecpar->codec_id = AV_CODEC_ID_H264;
  vs->codecpar->width = 1280;
  vs->codecpar->height = 720;
  vs->time_base = {1, 1000};
  AVStream* as = avformat_new_stream(oc, nullptr);
  as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  as->codecpar->codec_id = AV_CODEC_ID_AAC;
  as->codecpar->sample_rate = 48000;
  av_channel_layout_default(&as->codecpar->ch_layout, 1);
  // libavformat wants AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past the end of extradata, which
  // av_mallocz provides.
  as->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(as->codecpar->extradata, kAsc, 2);
  as->codecpar->extradata_size = 2;
  as->time_base = {1, 1000};
  const int bufferSize = 32768;
  uint8_t* buffer = static_cast<uint8_t*>(av_malloc(bufferSize));
  // Write flag 1 with no read or seek callback makes the context output-only, so every flush of
  // the 32 KiB buffer goes to writeToSink.
  oc->pb = avio_alloc_context(buffer, bufferSize, 1, &sink, nullptr, writeToSink, nullptr);
  size_t result = 0;
  if (avformat_write_header(oc, nullptr) >= 0) {
    AVPacket* pkt = av_packet_alloc();
    bool ok = true;
    for (const Frame& f : frames) {
      AVStream* st = f.video ? vs : as;
      // The packet points at the frame's own bytes rather than a copy; the const_cast exists only
      // because AVPacket::data is not const.
      pkt->data = const_cast<uint8_t*>(f.data.data());
      pkt->size = int(f.data.size());
      pkt->stream_index = st->index;
      // st->time_base is read here, after avformat_write_header, which may have changed it from
      // the {1, 1000} set above; av_rescale_q converts Frame::ms into whatever it is now.
      pkt->pts = pkt->dts = av_rescale_q(int64_t(f.ms), {1, 1000}, st->time_base);
      pkt->flags = f.key ? AV_PKT_FLAG_KEY : 0;
      if (av_write_frame(oc, pkt) < 0) {
        ok = false;
        break;
      }
    }
    av_packet_free(&pkt);
    // The trailer is written even after a failed frame, so the context is finished before it is
    // freed; result stays 0 unless every step succeeded.
    if (av_write_trailer(oc) >= 0 && ok) {
      avio_flush(oc->pb);
      result = sink.size();
    }
  }
  // avio_context_free does not release the I/O buffer, and the context may have replaced the one
  // allocated above, so it is freed through oc->pb->buffer first.
  av_freep(&oc->pb->buffer);
  avio_context_free(&oc->pb);
  avformat_free_context(oc);
  return result;
}

}  // namespace tsbench
