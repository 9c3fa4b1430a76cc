// AAC converters on libavcodec's native `aac` codec and libswresample.

#include <zorva/platform/AudioConverter.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace zorva::platform {

namespace {

// Frames in every AAC packet; openCodec rejects an encoder whose frame_size differs, and
// fillEncode feeds the codec in chunks of exactly this many frames except for the last one.
constexpr uint32_t kAACFramesPerPacket = 1024;
// Gives 768 bytes per channel, so getMaximumOutputPacketSize reports 1536 bytes for a stereo
// encoder.
constexpr uint32_t kAACMaxBytesPerChannel = 6144 / 8;
// The upper bound audioFormatFillInfo accepts for PCM; it does not apply to AAC, whose rate must
// be in kAACSampleRates.
constexpr double kMaxPCMSampleRate = 192000;
constexpr uint32_t kMaxChannels = 8;

// Sampling-frequency indices of ISO/IEC 14496-3.
constexpr int kAACSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

// Exact match only, so 44100 gives 4 and 44000 gives -1; the position found is the 4-bit frequency
// index written into the decoder's AudioSpecificConfig.
int aacRateIndex(double rate) {
  for (int i = 0; i < int(std::size(kAACSampleRates)); ++i) {
    if (rate == double(kAACSampleRates[i])) return i;
  }
  return -1;
}

// Channel counts with an MPEG-4 channel configuration (7 channels have none).
bool aacChannelsValid(uint32_t channels) { return channels >= 1 && channels <= kMaxChannels && channels != 7; }

// Injected failures, indexed 0 for the hardware-named converter and 1 for the software one; a
// nonzero status makes every later create or convert call on that side return it until reset()
// stores 0 again.
std::atomic<OSStatus> gCreateFailure[2];   // [software]
std::atomic<OSStatus> gConvertFailure[2];  // [software]
std::atomic<OSStatus> gBitRateFailure{0};

// Each deleter passes the pointer's address because the libav free functions take a
// pointer-to-pointer.
struct CodecContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrDeleter {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

bool isAAC(const AudioStreamBasicDescription& d) { return d.formatID == kAudioFormatMPEG4AAC; }
bool isPCM(const AudioStreamBasicDescription& d) { return d.formatID == kAudioFormatLinearPCM; }

// Per-channel default chosen by rate, e.g. 48000 Hz stereo gives 128000 and 22050 Hz mono gives
// 32000; makeConverter then clamps it into the applicable list.
uint32_t defaultBitRate(double rate, uint32_t channels) { return channels * (rate >= 44100.0 ? 64000u : 32000u); }

}  // namespace

// Works on a copy so that the caller's description is untouched when any check fails; AAC gets its
// fixed packet shape with the byte fields zeroed, and PCM is completed to packed 16-bit signed
// interleaved with one frame per packet.
OSStatus audioFormatFillInfo(AudioStreamBasicDescription& asbd) {
  AudioStreamBasicDescription d = asbd;
  if (isAAC(d)) {
    if (aacRateIndex(d.sampleRate) < 0) return kAudioFormatUnsupportedDataFormatError;
    if (!aacChannelsValid(d.channelsPerFrame)) return kAudioParamError;
    d.framesPerPacket = kAACFramesPerPacket;
    d.bytesPerPacket = 0;
    d.bytesPerFrame = 0;
    d.bitsPerChannel = 0;
  } else if (isPCM(d)) {
    // Written as a negated range so that a NaN rate is rejected too.
    if (!(d.sampleRate > 0 && d.sampleRate <= kMaxPCMSampleRate)) return kAudioParamError;
    if (d.channelsPerFrame < 1 || d.channelsPerFrame > kMaxChannels) return kAudioParamError;
    // Zero flags and zero bits mean "use the default", so a bare PCM description with only rate
    // and channels becomes 16-bit signed packed, e.g. stereo ends with 4 bytes per frame and per
    // packet.
    if (d.formatFlags == 0) d.formatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    if (d.bitsPerChannel == 0) d.bitsPerChannel = 16;
    const uint32_t unsupported =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsNonInterleaved;
    if (d.bitsPerChannel != 16 || (d.formatFlags & unsupported) || !(d.formatFlags & kAudioFormatFlagIsSignedInteger)) {
      return kAudioFormatUnsupportedDataFormatError;
    }
    d.formatFlags |= kAudioFormatFlagIsPacked;
    d.bytesPerFrame = d.channelsPerFrame * 2;
    d.bytesPerPacket = d.bytesPerFrame;
    d.framesPerPacket = 1;
  } else {
    return kAudioFormatUnsupportedDataFormatError;
  }
  asbd = d;
  return kAudioNoErr;
}

// AAC lists the hardware description before the software one; both lead to the same libavcodec
// codec, and only the software flag they set differs.
OSStatus audioFormatEncoders(uint32_t formatID, std::vector<AudioClassDescription>* out) {
  if (!out) return kAudioParamError;
  if (formatID == kAudioFormatMPEG4AAC) {
    *out = {{kAudioEncoderComponentType, formatID, kAppleHardwareAudioCodecManufacturer},
            {kAudioEncoderComponentType, formatID, kAppleSoftwareAudioCodecManufacturer}};
    return kAudioNoErr;
  }
  if (formatID == kAudioFormatLinearPCM) {
    *out = {{kAudioEncoderComponentType, formatID, kAppleSoftwareAudioCodecManufacturer}};
    return kAudioNoErr;
  }
  return kAudioFormatUnsupportedDataFormatError;
}

// Keeps the steps between 8000 per channel and the smaller of 6 bits per sample per channel and
// 320000 per channel; 8000 Hz mono gives 8000 through 48000 (eight steps), 48000 Hz stereo gives
// 16000 through 576000, and an invalid rate or channel count gives an empty list.
std::vector<uint32_t> applicableAACBitRates(double sampleRate, uint32_t channels) {
  static constexpr uint32_t kSteps[] = {8000,   12000,  16000,  20000,  24000,  32000,  40000,  48000,  56000,
                                        64000,  80000,  96000,  112000, 128000, 144000, 160000, 192000, 224000,
                                        256000, 288000, 320000, 384000, 448000, 512000, 576000, 640000};
  std::vector<uint32_t> rates;
  if (aacRateIndex(sampleRate) < 0 || !aacChannelsValid(channels)) return rates;
  const double lowest = 8000.0 * channels;
  const double highest = std::min(6.0 * sampleRate * channels, 320000.0 * channels);
  for (uint32_t r : kSteps) {
    if (r >= lowest && r <= highest) rates.push_back(r);
  }
  return rates;
}

// Only the flag picks the slot, true selecting index 1 in the same layout as gConvertFailure.
void AudioConverterFaults::setCreateFailure(bool software, OSStatus status) {
  gCreateFailure[software ? 1 : 0].store(status);
}
void AudioConverterFaults::setConvertFailure(bool software, OSStatus status) {
  gConvertFailure[software ? 1 : 0].store(status);
}
void AudioConverterFaults::setEncodeBitRateFailure(OSStatus status) { gBitRateFailure.store(status); }
void AudioConverterFaults::reset() {
  gBitRateFailure.store(0);
  for (auto& f : gCreateFailure) f.store(0);
  for (auto& f : gConvertFailure) f.store(0);
}

// The state behind one converter; encoders use the FIFO and packet queue, decoders use the
// resampler and pcmOut, and reset() clears both sets before reopening the codec.
struct AudioConverter::Impl {
  bool software = false;
  bool encoder = false;
  AudioStreamBasicDescription in, out;
  uint32_t bitRate = 0;

  // openCodec replaces ctx only after a new context opens, while frame and packet are allocated
  // once and reused by every encode and decode step.
  std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
  AudioBufferList inputList;  // handed to the input procedure, reused
  bool endOfInput = false;    // the procedure said 0 packets with no error
  bool drained = false;       // the codec has given out everything

  // Encoder: interleaved input not yet encoded, and packets not yet delivered.
  std::vector<int16_t> pcmFifo;
  size_t pcmFifoStart = 0;  // samples (not frames) already taken from pcmFifo
  // Counts frames handed to the codec; it is each frame's pts and tells setEncodeBitRate whether
  // encoding has begun.
  int64_t framesSent = 0;
  std::deque<std::vector<uint8_t>> packets;

  // Decoder: resampler from the decoded stream and converted PCM not yet delivered.
  std::unique_ptr<SwrContext, SwrDeleter> swr;
  // What the current resampler was built for; convertFrame rebuilds it when a decoded frame
  // differs in rate, sample format or layout.
  int swrInRate = 0, swrInFormat = -1;
  AVChannelLayout swrInLayout{};
  std::vector<uint8_t> pcmOut;
  // Byte offset in pcmOut of the first PCM not yet copied to the caller.
  size_t pcmOutStart = 0;

  ~Impl() { av_channel_layout_uninit(&swrInLayout); }

  uint32_t channelsIn() const { return in.channelsPerFrame; }
  // The PCM side holds 16-bit samples, so a frame is two bytes per channel of whichever
  // description is PCM.
  uint32_t pcmFrameBytes() const { return (encoder ? in : out).channelsPerFrame * 2; }

  OSStatus openCodec();
  OSStatus fillEncode(AudioConverterComplexInputDataProc proc, void* user, AudioConverter* self, uint32_t* io,
                      AudioBufferList* outList, AudioStreamPacketDescription* descs);
  OSStatus fillDecode(AudioConverterComplexInputDataProc proc, void* user, AudioConverter* self, uint32_t* io,
                      AudioBufferList* outList);
  bool encodeFrame(size_t frames);  // frames from the FIFO; 0 = flush the codec
  void receivePackets();
  OSStatus decodePacket(const uint8_t* data, size_t size);  // null = flush
  bool convertFrame(const AVFrame* f);
  void compactFifo();
};

// Builds and opens a new libavcodec AAC context from the AAC side's description; on any failure
// the old ctx, if there was one, stays in use.
OSStatus AudioConverter::Impl::openCodec() {
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_AAC) : avcodec_find_decoder(AV_CODEC_ID_AAC);
  // The native codec: both converters must behave the same, whatever else is built in.
  if (codec && std::strcmp(codec->name, "aac") != 0) {
    codec = encoder ? avcodec_find_encoder_by_name("aac") : avcodec_find_decoder_by_name("aac");
  }
  if (!codec) return kAudioConverterErr_FormatNotSupported;
  std::unique_ptr<AVCodecContext, CodecContextDeleter> c(avcodec_alloc_context3(codec));
  if (!c) return kAudioConverterErr_UnspecifiedError;
  const AudioStreamBasicDescription& aac = encoder ? out : in;
  c->sample_rate = int(aac.sampleRate);
  av_channel_layout_default(&c->ch_layout, int(aac.channelsPerFrame));
  if (encoder) {
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->bit_rate = bitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    // With a time base of one over the sample rate, the pts values encodeFrame sets are plain
    // frame counts.
    c->time_base = AVRational{1, c->sample_rate};
  } else {
    // AudioSpecificConfig from the description; an ADTS header in a packet overrides it.
    const int objectType = (aac.formatFlags >= 1 && aac.formatFlags <= 4) ? int(aac.formatFlags) : 2;
    const int channelConfig = aac.channelsPerFrame == 8 ? 7 : int(aac.channelsPerFrame);
    const uint16_t asc = uint16_t((objectType << 11) | (aacRateIndex(aac.sampleRate) << 7) | (channelConfig << 3));
    // Zeroed and padded as libavcodec requires for extradata.
    c->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) return kAudioConverterErr_UnspecifiedError;
    c->extradata[0] = uint8_t(asc >> 8);
    c->extradata[1] = uint8_t(asc);
    c->extradata_size = 2;
  }
  // The unique_ptr frees the new context on failure, leaving ctx unchanged.
  if (avcodec_open2(c.get(), codec, nullptr) < 0) return kAudioConverterErr_FormatNotSupported;
  if (encoder && c->frame_size != int(kAACFramesPerPacket)) return kAudioConverterErr_FormatNotSupported;
  // The previous context, if any, is freed only here, after the new one has opened.
  ctx = std::move(c);
  if (!frame) frame.reset(av_frame_alloc());
  if (!packet) packet.reset(av_packet_alloc());
  if (!frame || !packet) return kAudioConverterErr_UnspecifiedError;
  return kAudioNoErr;
}

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

namespace {

// Checks the injected failure, completes both descriptions, decides the direction and opens the
// codec; only on full success is the Impl handed back through made.
OSStatus makeConverter(const AudioStreamBasicDescription& inDesc, const AudioStreamBasicDescription& outDesc,
                       bool software, AudioConverterRef* converter, std::unique_ptr<AudioConverter::Impl>* made) {
  if (OSStatus f = gCreateFailure[software ? 1 : 0].load()) return f;
  auto impl = std::make_unique<AudioConverter::Impl>();
  impl->software = software;
  impl->in = inDesc;
  impl->out = outDesc;
  if (audioFormatFillInfo(impl->in) != kAudioNoErr || audioFormatFillInfo(impl->out) != kAudioNoErr) {
    return kAudioConverterErr_FormatNotSupported;
  }
  if (isPCM(impl->in) && isAAC(impl->out)) {
    impl->encoder = true;
    // The encoder never resamples or remixes, so the PCM input must already have the AAC output's
    // rate and channel count.
    if (impl->in.sampleRate != impl->out.sampleRate || impl->in.channelsPerFrame != impl->out.channelsPerFrame) {
      return kAudioConverterErr_FormatNotSupported;
    }
    const auto rates = applicableAACBitRates(impl->out.sampleRate, impl->out.channelsPerFrame);
    if (rates.empty()) return kAudioConverterErr_FormatNotSupported;
    uint32_t want = defaultBitRate(impl->out.sampleRate, impl->out.channelsPerFrame);
    // Clamping keeps the default inside the list, e.g. 8000 Hz mono wants 32000, which lies within
    // 8000 to 48000 and is kept.
    impl->bitRate = std::clamp(want, rates.front(), rates.back());
  } else if (isAAC(impl->in) && isPCM(impl->out)) {
    impl->encoder = false;
  } else {
    return kAudioConverterErr_FormatNotSupported;
  }
  if (OSStatus s = impl->openCodec()) return s;
  *made = std::move(impl);
  return kAudioNoErr;
}

}  // namespace

OSStatus AudioConverter::create(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                                AudioConverterRef* converter) {
  // The output is reset before any check can fail, so on failure the caller holds no converter.
  if (!converter) return kAudioParamError;
  converter->reset();
  std::unique_ptr<Impl> impl;
  // create always takes the non-software slot of the injected failures.
  if (OSStatus s = makeConverter(in, out, false, converter, &impl)) return s;
  converter->reset(new AudioConverter(std::move(impl)));
  return kAudioNoErr;
}

// Uses the first description whose subtype matches either side's format and whose manufacturer is
// one of the two known; a failure from that one is returned without trying later descriptions.
OSStatus AudioConverter::createSpecific(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                                        std::span<const AudioClassDescription> descriptions,
                                        AudioConverterRef* converter) {
  if (!converter || descriptions.empty()) return kAudioParamError;
  converter->reset();
  for (const AudioClassDescription& d : descriptions) {
    if (d.componentSubType != in.formatID && d.componentSubType != out.formatID) continue;
    if (d.componentManufacturer != kAppleSoftwareAudioCodecManufacturer &&
        d.componentManufacturer != kAppleHardwareAudioCodecManufacturer) {
      continue;
    }
    const bool software = d.componentManufacturer == kAppleSoftwareAudioCodecManufacturer;
    std::unique_ptr<Impl> impl;
    if (OSStatus s = makeConverter(in, out, software, converter, &impl)) return s;
    converter->reset(new AudioConverter(std::move(impl)));
    return kAudioNoErr;
  }
  return kAudioConverterErr_FormatNotSupported;
}

bool AudioConverter::isSoftware() const { return impl_->software; }
bool AudioConverter::isEncoder() const { return impl_->encoder; }
const AudioStreamBasicDescription& AudioConverter::inputStreamDescription() const { return impl_->in; }
const AudioStreamBasicDescription& AudioConverter::outputStreamDescription() const { return impl_->out; }

OSStatus AudioConverter::setEncodeBitRate(uint32_t bitsPerSecond) {
  if (!impl_->encoder) return kAudioConverterErr_PropertyNotSupported;
  if (OSStatus f = gBitRateFailure.load()) return f;
  const auto rates = applicableAACBitRates(impl_->out.sampleRate, impl_->out.channelsPerFrame);
  // A request outside the applicable range is rejected rather than clamped.
  if (rates.empty() || bitsPerSecond < rates.front() || bitsPerSecond > rates.back()) {
    return kAudioParamError;
  }
  // The nearest applicable rate; the lower one on a tie.
  auto distance = [bitsPerSecond](uint32_t r) { return r > bitsPerSecond ? r - bitsPerSecond : bitsPerSecond - r; };
  uint32_t best = rates.front();
  for (uint32_t r : rates) {
    if (distance(r) < distance(best)) best = r;
  }
  // Asking for the current rate changes nothing and does not reopen the codec.
  if (best == impl_->bitRate) return kAudioNoErr;
  const uint32_t previous = impl_->bitRate;
  impl_->bitRate = best;
  // On failure openCodec keeps the old context, so restoring the previous rate keeps bitRate
  // matching the context in use.
  if (impl_->framesSent == 0 && impl_->packets.empty()) {
    // Nothing encoded yet: open the codec afresh so that every part of it plans
    // for the new rate.
    if (OSStatus s = impl_->openCodec()) {
      impl_->bitRate = previous;
      return s;
    }
  } else {
    // The encoder's rate control reads the rate for every frame.
    impl_->ctx->bit_rate = best;
  }
  return kAudioNoErr;
}

OSStatus AudioConverter::getEncodeBitRate(uint32_t* bitsPerSecond) const {
  if (!bitsPerSecond) return kAudioParamError;
  if (!impl_->encoder) return kAudioConverterErr_PropertyNotSupported;
  *bitsPerSecond = impl_->bitRate;
  return kAudioNoErr;
}

OSStatus AudioConverter::getApplicableEncodeBitRates(std::vector<AudioValueRange>* rates) const {
  if (!rates) return kAudioParamError;
  if (!impl_->encoder) return kAudioConverterErr_PropertyNotSupported;
  rates->clear();
  // Each applicable rate becomes a range whose minimum and maximum are equal.
  for (uint32_t r : applicableAACBitRates(impl_->out.sampleRate, impl_->out.channelsPerFrame)) {
    rates->push_back({double(r), double(r)});
  }
  return kAudioNoErr;
}

OSStatus AudioConverter::getMaximumOutputPacketSize(uint32_t* bytes) const {
  if (!bytes) return kAudioParamError;
  *bytes = impl_->encoder ? kAACMaxBytesPerChannel * impl_->out.channelsPerFrame : impl_->pcmFrameBytes();
  return kAudioNoErr;
}

// Drops every buffered sample and packet, the resampler and the end-of-input and drained marks,
// then opens a fresh codec and returns that status.
OSStatus AudioConverter::reset() {
  Impl& m = *impl_;
  m.pcmFifo.clear();
  m.pcmFifoStart = 0;
  m.framesSent = 0;
  m.packets.clear();
  m.pcmOut.clear();
  m.pcmOutStart = 0;
  m.swr.reset();
  m.swrInRate = 0;
  m.swrInFormat = -1;
  av_channel_layout_uninit(&m.swrInLayout);
  m.endOfInput = false;
  m.drained = false;
  return m.openCodec();
}

OSStatus AudioConverter::fillComplexBuffer(AudioConverterComplexInputDataProc inputProc, void* inUserData,
                                           uint32_t* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                           AudioStreamPacketDescription* outPacketDescription) {
  // A missing procedure, size pointer, output list or first buffer is rejected, and the packet
  // count is zeroed when it can be.
  if (!inputProc || !ioOutputDataPacketSize || !outOutputData || outOutputData->buffers.empty() ||
      !outOutputData->buffers[0].data) {
    if (ioOutputDataPacketSize) *ioOutputDataPacketSize = 0;
    return kAudioParamError;
  }
  if (OSStatus f = gConvertFailure[impl_->software ? 1 : 0].load()) {
    *ioOutputDataPacketSize = 0;
    outOutputData->buffers[0].dataByteSize = 0;
    return f;
  }
  if (impl_->encoder) {
    // An encoder must get packet descriptions whenever packets are asked for, since AAC packets
    // vary in size.
    if (!outPacketDescription && *ioOutputDataPacketSize > 0) {
      *ioOutputDataPacketSize = 0;
      outOutputData->buffers[0].dataByteSize = 0;
      return kAudioConverterErr_RequiresPacketDescriptionsError;
    }
    return impl_->fillEncode(inputProc, inUserData, this, ioOutputDataPacketSize, outOutputData, outPacketDescription);
  }
  return impl_->fillDecode(inputProc, inUserData, this, ioOutputDataPacketSize, outOutputData);
}

// ---- Encoding ----

void AudioConverter::Impl::compactFifo() {
  // The consumed prefix is erased only once it is more than half the vector, so a 4096-sample FIFO
  // is left alone at 2048 consumed but compacted at 2050.
  if (pcmFifoStart == 0) return;
  if (pcmFifoStart >= pcmFifo.size()) {
    pcmFifo.clear();
  } else if (pcmFifoStart > pcmFifo.size() / 2) {
    pcmFifo.erase(pcmFifo.begin(), pcmFifo.begin() + std::ptrdiff_t(pcmFifoStart));
  } else {
    return;
  }
  pcmFifoStart = 0;
}

// Precondition: the FIFO holds at least frames frames past pcmFifoStart; the interleaved int16
// samples become planar floats scaled by 1/32768 (-32768 becomes -1.0, 16384 becomes 0.5) before
// they are sent and any ready packets are collected.
bool AudioConverter::Impl::encodeFrame(size_t frames) {
  int rc;
  if (frames == 0) {
    rc = avcodec_send_frame(ctx.get(), nullptr);
  } else {
    AVFrame* f = frame.get();
    // The frame is reused, so the previous buffer and layout are released before new ones are set.
    av_frame_unref(f);
    f->nb_samples = int(frames);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = ctx->sample_rate;
    if (av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout) < 0) return false;
    if (av_frame_get_buffer(f, 0) < 0) return false;
    const uint32_t ch = channelsIn();
    const int16_t* src = pcmFifo.data() + pcmFifoStart;
    for (uint32_t c = 0; c < ch; ++c) {
      float* dst = reinterpret_cast<float*>(f->extended_data[c]);
      for (size_t i = 0; i < frames; ++i) dst[i] = float(src[i * ch + c]) * (1.0f / 32768.0f);
    }
    f->pts = framesSent;
    // The samples count as consumed even if the send below fails.
    pcmFifoStart += frames * ch;
    framesSent += int64_t(frames);
    rc = avcodec_send_frame(ctx.get(), f);
    // avcodec_send_frame does not take over the caller's reference, so it is released right after
    // the send.
    av_frame_unref(f);
  }
  // A failed send collects no packets; fillEncode then ends with UnspecifiedError.
  if (rc < 0) return false;
  receivePackets();
  return true;
}

// Moves every packet the codec has ready into the queue as its own copy; EAGAIN or another error
// stops the loop, and EOF marks the encoder drained.
void AudioConverter::Impl::receivePackets() {
  for (;;) {
    int rc = avcodec_receive_packet(ctx.get(), packet.get());
    if (rc == AVERROR_EOF) {
      drained = true;
      return;
    }
    if (rc < 0) return;
    packets.emplace_back(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
}

// Loops between delivering queued packets, encoding full 1024-frame chunks and asking the
// procedure for more PCM until enough packets are out, the buffer is full, the codec is drained or
// the procedure reports an error.
OSStatus AudioConverter::Impl::fillEncode(AudioConverterComplexInputDataProc proc, void* user, AudioConverter* self,
                                          uint32_t* io, AudioBufferList* outList, AudioStreamPacketDescription* descs) {
  const uint32_t wanted = *io;
  AudioBuffer& outBuf = outList->buffers[0];
  const size_t room = outBuf.dataByteSize;
  uint8_t* dst = static_cast<uint8_t*>(outBuf.data);
  uint32_t produced = 0;
  size_t used = 0;
  OSStatus result = kAudioNoErr;
  const uint32_t ch = channelsIn();
  const size_t frameBytes = size_t(ch) * 2;

  for (;;) {
    // Deliver what is ready.
    while (!packets.empty() && produced < wanted) {
      const std::vector<uint8_t>& p = packets.front();
      // A packet that does not fit stays at the front of the queue for the next call.
      if (used + p.size() > room) break;
      std::memcpy(dst + used, p.data(), p.size());
      // Each description gives the packet's byte offset in the output buffer and its size, with 0
      // variable frames.
      descs[produced] = {int64_t(used), 0, uint32_t(p.size())};
      used += p.size();
      ++produced;
      packets.pop_front();
    }
    // Packets still queued here mean the next one did not fit, so nothing more can be delivered in
    // this call.
    if (produced == wanted || (!packets.empty())) break;  // done, or the room is full
    if (drained) break;
    // The FIFO holds interleaved samples, so dividing by the channel count gives whole frames.
    const size_t fifoFrames = (pcmFifo.size() - pcmFifoStart) / ch;
    if (fifoFrames >= kAACFramesPerPacket) {
      if (!encodeFrame(kAACFramesPerPacket)) {
        result = kAudioConverterErr_UnspecifiedError;
        break;
      }
      compactFifo();
      continue;
    }
    if (endOfInput) {
      // Out of input for good: the short last frame, then everything the codec holds.
      if ((fifoFrames > 0 && !encodeFrame(fifoFrames)) || !encodeFrame(0)) {
        result = kAudioConverterErr_UnspecifiedError;
        break;
      }
      pcmFifo.clear();
      pcmFifoStart = 0;
      // Set even if the codec's EOF was not seen, so the loop stops once the queue is empty.
      drained = true;
      continue;
    }
    // Ask for what completes a frame.
    uint32_t n = uint32_t(kAACFramesPerPacket - fifoFrames);
    inputList.buffers.assign(1, AudioBuffer{ch, 0, nullptr});
    AudioStreamPacketDescription* inDescs = nullptr;
    OSStatus s = proc(self, &n, &inputList, &inDescs, user);
    size_t given = 0;
    // A procedure that reports 724 frames but supplies 2000 bytes of stereo (4 bytes a frame)
    // contributes only 500 frames.
    if (n > 0 && !inputList.buffers.empty() && inputList.buffers[0].data) {
      // The buffer's byte count bounds what we read, whatever the count says.
      given = std::min<size_t>(n, inputList.buffers[0].dataByteSize / frameBytes);
      const int16_t* samples = static_cast<const int16_t*>(inputList.buffers[0].data);
      pcmFifo.insert(pcmFifo.end(), samples, samples + given * ch);
    }
    // Samples supplied along with the error have already gone into the FIFO and are encoded on a
    // later call.
    if (s != kAudioNoErr) {
      // "No more input now": hand back what there is, with the procedure's status.
      result = s;
      break;
    }
    // Zero frames with no error means the input has ended; the next pass encodes the tail and
    // flushes the codec.
    if (n == 0) endOfInput = true;
  }
  // Packets waiting with none delivered means the buffer cannot hold even the first one.
  if (produced == 0 && wanted > 0 && !packets.empty() && result == kAudioNoErr) {
    result = kAudioConverterErr_InvalidOutputSize;  // not even one packet fits
  }
  *io = produced;
  outBuf.dataByteSize = uint32_t(used);
  return result;
}

// ---- Decoding ----

bool AudioConverter::Impl::convertFrame(const AVFrame* f) {
  // The resampler's output is always interleaved S16 at the PCM description's rate and channel
  // count, whatever the decoder produces.
  if (!swr || swrInRate != f->sample_rate || swrInFormat != f->format ||
      av_channel_layout_compare(&swrInLayout, &f->ch_layout) != 0) {
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, int(out.channelsPerFrame));
    SwrContext* s = nullptr;
    int rc = swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_S16, int(out.sampleRate),
                                 const_cast<AVChannelLayout*>(&f->ch_layout), AVSampleFormat(f->format), f->sample_rate,
                                 0, nullptr);
    av_channel_layout_uninit(&outLayout);
    std::unique_ptr<SwrContext, SwrDeleter> made(s);
    if (rc < 0 || !made || swr_init(made.get()) < 0) return false;
    swr = std::move(made);
    swrInRate = f->sample_rate;
    swrInFormat = f->format;
    av_channel_layout_uninit(&swrInLayout);
    if (av_channel_layout_copy(&swrInLayout, &f->ch_layout) < 0) return false;
  }
  // An upper bound on the output frames for this input, including anything the resampler holds;
  // zero means nothing to store.
  const int capacity = swr_get_out_samples(swr.get(), f->nb_samples);
  if (capacity < 0) return false;
  if (capacity == 0) return true;
  // Drop what was delivered before growing the block.
  if (pcmOutStart > 0) {
    pcmOut.erase(pcmOut.begin(), pcmOut.begin() + std::ptrdiff_t(pcmOutStart));
    pcmOutStart = 0;
  }
  const size_t frameBytes = pcmFrameBytes();
  const size_t before = pcmOut.size();
  // The block grows by the bound and is then cut back to the frames swr_convert really wrote.
  pcmOut.resize(before + size_t(capacity) * frameBytes);
  uint8_t* outPtr = pcmOut.data() + before;
  int got = swr_convert(swr.get(), &outPtr, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got < 0) {
    // On a conversion failure the block returns to its earlier size, so only whole converted
    // frames remain.
    pcmOut.resize(before);
    return false;
  }
  pcmOut.resize(before + size_t(got) * frameBytes);
  return true;
}

// Copies one packet into a padded libav packet, sends it (or null to flush), then drains every
// decoded frame into pcmOut; EAGAIN ends the drain, EOF marks the decoder drained.
OSStatus AudioConverter::Impl::decodePacket(const uint8_t* data, size_t size) {
  AVPacket* p = packet.get();
  av_packet_unref(p);
  int rc;
  if (data) {
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
    if (av_new_packet(p, int(size)) < 0) return kAudioConverterErr_UnspecifiedError;
    std::memcpy(p->data, data, size);
    rc = avcodec_send_packet(ctx.get(), p);
    av_packet_unref(p);
  } else {
    rc = avcodec_send_packet(ctx.get(), nullptr);
  }
  // EOF from the send is not an error, since after a flush the decoder may still report it.
  OSStatus status = rc < 0 && rc != AVERROR_EOF ? kAudioConverterErr_UnspecifiedError : kAudioNoErr;
  for (;;) {
    rc = avcodec_receive_frame(ctx.get(), frame.get());
    if (rc == AVERROR_EOF) {
      drained = true;
      break;
    }
    if (rc == AVERROR(EAGAIN)) break;
    if (rc < 0) {
      status = kAudioConverterErr_UnspecifiedError;
      break;
    }
    // A frame that fails to convert marks the result as failed but the remaining frames are still
    // drained.
    if (!convertFrame(frame.get())) status = kAudioConverterErr_UnspecifiedError;
    av_frame_unref(frame.get());
  }
  return status;
}

// Fills the buffer with interleaved PCM frames, decoding one packet from the procedure at a time
// until enough frames are out, the decoder is drained or the procedure reports an error.
OSStatus AudioConverter::Impl::fillDecode(AudioConverterComplexInputDataProc proc, void* user, AudioConverter* self,
                                          uint32_t* io, AudioBufferList* outList) {
  AudioBuffer& outBuf = outList->buffers[0];
  const size_t frameBytes = pcmFrameBytes();
  // The frame count is capped by the buffer, so a request for 4096 frames into 8192 bytes of
  // stereo becomes 2048.
  const size_t wanted = std::min<size_t>(*io, outBuf.dataByteSize / frameBytes);
  uint8_t* dst = static_cast<uint8_t*>(outBuf.data);
  size_t produced = 0;
  OSStatus result = kAudioNoErr;
  // A buffer too small for one frame returns InvalidOutputSize, while a request for zero frames
  // falls through and returns no output.
  if (wanted == 0 && *io > 0) {
    *io = 0;
    outBuf.dataByteSize = 0;
    return kAudioConverterErr_InvalidOutputSize;
  }
  auto waiting = [&] { return (pcmOut.size() - pcmOutStart) / frameBytes; };
  // Copies as many waiting frames as still fit and empties pcmOut once all of it has been
  // delivered.
  auto deliver = [&] {
    const size_t take = std::min(waiting(), wanted - produced);
    if (take == 0) return;
    std::memcpy(dst + produced * frameBytes, pcmOut.data() + pcmOutStart, take * frameBytes);
    pcmOutStart += take * frameBytes;
    produced += take;
    if (pcmOutStart == pcmOut.size()) {
      pcmOut.clear();
      pcmOutStart = 0;
    }
  };
  for (;;) {
    deliver();
    if (produced == wanted || drained) break;
    // Flushes the decoder and then the resampler; drained is set even if the flush fails, so later
    // calls only hand out what is left in pcmOut.
    if (endOfInput) {
      result = decodePacket(nullptr, 0);
      drained = true;
      if (swr) {
        // What the resampler still holds.
        const int rest = swr_get_out_samples(swr.get(), 0);
        if (rest > 0) {
          if (pcmOutStart > 0) {
            pcmOut.erase(pcmOut.begin(), pcmOut.begin() + std::ptrdiff_t(pcmOutStart));
            pcmOutStart = 0;
          }
          const size_t before = pcmOut.size();
          pcmOut.resize(before + size_t(rest) * frameBytes);
          uint8_t* outPtr = pcmOut.data() + before;
          // Null input with zero samples makes the resampler give out what it still holds.
          const int got = swr_convert(swr.get(), &outPtr, rest, nullptr, 0);
          // A negative result counts as zero frames, so the block returns to its earlier size.
          pcmOut.resize(before + size_t(std::max(got, 0)) * frameBytes);
        }
      }
      deliver();
      break;
    }
    // One access unit at a time.
    uint32_t n = 1;
    inputList.buffers.assign(1, AudioBuffer{in.channelsPerFrame, 0, nullptr});
    AudioStreamPacketDescription* inDescs = nullptr;
    const OSStatus s = proc(self, &n, &inputList, &inDescs, user);
    const AudioBuffer* b = inputList.buffers.empty() ? nullptr : &inputList.buffers[0];
    // A call that supplies no packet, no data or zero bytes decodes nothing; n alone then decides
    // whether input has ended.
    if (n > 0 && b && b->data && b->dataByteSize > 0) {
      size_t start = 0, size = b->dataByteSize;
      if (inDescs) {
        // The description must lie inside the buffer.
        const AudioStreamPacketDescription& d = inDescs[0];
        // The sum is taken in 64 bits so it cannot wrap; an offset of 10 with 20 bytes in a
        // 25-byte buffer ends at 30 and is rejected.
        if (d.startOffset < 0 || uint64_t(d.startOffset) + d.dataByteSize > b->dataByteSize) {
          result = kAudioConverterErr_InvalidInputSize;
          break;
        }
        start = size_t(d.startOffset);
        size = d.dataByteSize;
      }
      if (size > 0) {
        // A decode error stops the call with that error, after delivering whatever PCM came out
        // before it.
        if (OSStatus ds = decodePacket(static_cast<const uint8_t*>(b->data) + start, size)) {
          deliver();  // what came before the bad packet
          result = ds;
          break;
        }
      }
    }
    if (s != kAudioNoErr) {
      deliver();
      // With output in hand the call ends well, and the next call carries on with
      // what is still waiting; otherwise the procedure's status goes back.
      result = produced > 0 ? kAudioNoErr : s;
      break;
    }
    // Zero packets with no error marks the end of input, and the next pass flushes the decoder.
    if (n == 0) endOfInput = true;
  }
  *io = uint32_t(produced);
  // The byte size becomes the frames delivered times the frame size.
  outBuf.dataByteSize = uint32_t(produced * frameBytes);
  return result;
}

}  // namespace zorva::platform
