#pragma once

// AAC audio converters: 16-bit interleaved PCM to raw AAC access units and back,
// in the shape of AudioToolbox's AudioConverter.
//
//   AudioStreamBasicDescription pcm = ..., aac{.sampleRate = 44100,
//       .formatID = kAudioFormatMPEG4AAC, .channelsPerFrame = 1};
//   audioFormatFillInfo(aac);
//   AudioConverterRef c;
//   if (AudioConverter::create(pcm, aac, &c) != kAudioNoErr) { /* fall back */ }
//   c->setEncodeBitRate(64000);
//   uint32_t packets = 2;   // in: packets wanted, out: packets produced
//   OSStatus s = c->fillComplexBuffer(inputProc, user, &packets, outList, descriptions);
//
// Both the default converter (AudioConverter::create, standing for the hardware
// codec) and the software one (createSpecific with a description from
// kAppleSoftwareAudioCodecManufacturer) run libavcodec's native `aac` codec; they
// differ only in isSoftware() and in the fault switches tests use to make one of
// them fail (AudioConverterFaults).
//
// Encoding: every fillComplexBuffer call pulls PCM from the input procedure until
// it has the packets asked for, or the procedure answers a non-zero status, which
// means "no more input now": the call then returns that status with the packets
// made so far (possibly none, while the codec is priming). A procedure that answers
// 0 with 0 packets ends the stream: the rest of the input is flushed out (the last
// frame padded with silence) and later calls produce nothing until reset(). Output
// packets are raw AAC-LC access units (no ADTS header) of 1024 frames, written back
// to back into the first output buffer, each with its own packet description. A
// packet that does not fit the room left waits for the next call.
//
// Decoding: the input procedure hands one or more access units with their packet
// descriptions (raw, or with a 7-byte ADTS header, which the decoder reads); the
// output is interleaved signed 16-bit PCM at the output description's rate and
// channel count (libswresample converts when the stream differs). Decoded frames
// that do not fit the output buffer wait for the next call; the call asks for more
// input only when nothing is waiting, one packet at a time. A packet that fails to
// decode ends the call with kAudioConverterErr_UnspecifiedError (what was decoded
// before it is still in the output); the next call goes on with the next packet.
//
// A converter is used by one thread at a time; the input procedure is called on
// the caller's thread, inside fillComplexBuffer.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/PixelBuffer.h>  // fourCC

namespace zorva::platform {

using OSStatus = int32_t;

// Status codes (AudioToolbox's values).
inline constexpr OSStatus kAudioNoErr = 0;
inline constexpr OSStatus kAudioParamError = -50;
inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(fourCC("fmt?"));
inline constexpr OSStatus kAudioConverterErr_OperationNotSupported = OSStatus(0x6F703F3F);  // 'op??'
inline constexpr OSStatus kAudioConverterErr_PropertyNotSupported = OSStatus(fourCC("prop"));
inline constexpr OSStatus kAudioConverterErr_InvalidInputSize = OSStatus(fourCC("insz"));
inline constexpr OSStatus kAudioConverterErr_InvalidOutputSize = OSStatus(fourCC("otsz"));
inline constexpr OSStatus kAudioConverterErr_UnspecifiedError = OSStatus(fourCC("what"));
inline constexpr OSStatus kAudioConverterErr_BadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioConverterErr_RequiresPacketDescriptionsError = OSStatus(fourCC("!pkd"));
inline constexpr OSStatus kAudioConverterErr_InputSampleRateOutOfRange = OSStatus(fourCC("!isr"));
inline constexpr OSStatus kAudioConverterErr_OutputSampleRateOutOfRange = OSStatus(fourCC("!osr"));
inline constexpr OSStatus kAudioFormatUnsupportedDataFormatError = OSStatus(fourCC("fmt?"));
inline constexpr OSStatus kAudioFormatUnsupportedPropertyError = OSStatus(fourCC("prop"));

// Codec class descriptions (AudioClassDescription).
inline constexpr uint32_t kAudioEncoderComponentType = fourCC("aenc");
inline constexpr uint32_t kAudioDecoderComponentType = fourCC("adec");
inline constexpr uint32_t kAppleSoftwareAudioCodecManufacturer = fourCC("appl");
inline constexpr uint32_t kAppleHardwareAudioCodecManufacturer = fourCC("aphw");

struct AudioClassDescription {
  uint32_t componentType = 0;
  uint32_t componentSubType = 0;
  uint32_t componentManufacturer = 0;

  friend bool operator==(const AudioClassDescription&, const AudioClassDescription&) = default;
};

// A range of values (AudioValueRange); bit rates come as ranges of one value.
struct AudioValueRange {
  double minimum = 0;
  double maximum = 0;
};

// Completes a description (kAudioFormatProperty_FormatInfo).
// AAC: 1024 frames a packet, bytes per packet and per frame and bits per channel 0;
// the sample rate must be an AAC rate (7350 to 96000) and 1 to 8 channels.
// Linear PCM: signed 16-bit interleaved packed integers (the flags get
// kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked when 0); bytes per
// frame and per packet become channels x 2 whatever they said, 1 frame a packet.
// kAudioFormatUnsupportedDataFormatError for any other format, kAudioParamError for
// a rate that is not a positive finite number up to 192000 or a channel count
// outside 1 to 8; the description is unchanged on failure.
[[nodiscard]] ZORVA_EXPORT OSStatus audioFormatFillInfo(AudioStreamBasicDescription& asbd);

// The installed encoders of a format (kAudioFormatProperty_Encoders), in the
// order the platform prefers them: for 'aac ' the default (hardware) encoder and
// then the software one; for 'lpcm' the software PCM converter (also used to
// decode AAC into PCM). kAudioFormatUnsupportedDataFormatError for other formats.
[[nodiscard]] ZORVA_EXPORT OSStatus audioFormatEncoders(uint32_t formatID, std::vector<AudioClassDescription>* out);

class AudioConverter;
using AudioConverterRef = std::unique_ptr<AudioConverter>;

// Hands input to fillComplexBuffer: on entry *ioNumberDataPackets is the number of
// packets wanted; on return the number given, with ioData's first buffer pointing
// at them (valid until the procedure is called again or fillComplexBuffer returns)
// and, for AAC input, *outDataPacketDescription at one description per packet.
using AudioConverterComplexInputDataProc = OSStatus (*)(AudioConverter* converter, uint32_t* ioNumberDataPackets,
                                                        AudioBufferList* ioData,
                                                        AudioStreamPacketDescription** outDataPacketDescription,
                                                        void* inUserData);

// Switches that make converters fail, for tests of the fallback and retry paths. Process-wide;
// each value is the status to fail with, 0 for none. Creation failures apply to
// create (hardware) or createSpecific with the software description; conversion
// failures make fillComplexBuffer return the status at once.
struct ZORVA_EXPORT AudioConverterFaults {
  static void setCreateFailure(bool software, OSStatus status);
  static void setConvertFailure(bool software, OSStatus status);
  // Makes setEncodeBitRate of every encoder fail with the status.
  static void setEncodeBitRateFailure(OSStatus status);
  static void reset();
};

class ZORVA_EXPORT AudioConverter {
 public:
  // AudioConverterNew: the default (hardware) converter between the two formats,
  // PCM -> AAC or AAC -> PCM. Both descriptions are completed as by
  // audioFormatFillInfo; the two rates must match for an encoder (the decoder
  // resamples). kAudioConverterErr_FormatNotSupported for another pair, or when
  // libavcodec cannot open the codec for these settings.
  [[nodiscard]] static OSStatus create(const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out,
                                       AudioConverterRef* converter);
  // AudioConverterNewSpecific: the converter of the first description that fits
  // (its subtype is the input's or the output's format; software when its
  // manufacturer is kAppleSoftwareAudioCodecManufacturer). kAudioParamError for an
  // empty list; kAudioConverterErr_FormatNotSupported when none fits.
  [[nodiscard]] static OSStatus createSpecific(const AudioStreamBasicDescription& in,
                                               const AudioStreamBasicDescription& out,
                                               std::span<const AudioClassDescription> descriptions,
                                               AudioConverterRef* converter);

  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  bool isSoftware() const;
  bool isEncoder() const;
  // kAudioConverterCurrentInputStreamDescription / ...OutputStreamDescription.
  const AudioStreamBasicDescription& inputStreamDescription() const;
  const AudioStreamBasicDescription& outputStreamDescription() const;

  // kAudioConverterEncodeBitRate. The setter takes a rate between the lowest and
  // the highest applicable one and keeps the nearest applicable rate (the getter
  // answers it); it refuses others with kAudioParamError. Decoders answer
  // kAudioConverterErr_PropertyNotSupported.
  [[nodiscard]] OSStatus setEncodeBitRate(uint32_t bitsPerSecond);
  [[nodiscard]] OSStatus getEncodeBitRate(uint32_t* bitsPerSecond) const;
  // kAudioConverterApplicableEncodeBitRates: ascending ranges of one value each,
  // from applicableAACBitRates().
  [[nodiscard]] OSStatus getApplicableEncodeBitRates(std::vector<AudioValueRange>* rates) const;
  // kAudioConverterPropertyMaximumOutputPacketSize: for AAC, 768 bytes a channel
  // (6144 bits, the largest access unit the standard allows); for PCM output the
  // bytes of one frame.
  [[nodiscard]] OSStatus getMaximumOutputPacketSize(uint32_t* bytes) const;

  // AudioConverterFillComplexBuffer; see the top of this file. outOutputData's first
  // buffer gives the room (dataByteSize) and gets the byte count written;
  // *ioOutputDataPacketSize gives the packets (AAC) or frames (PCM) wanted and gets
  // those produced; outPacketDescription (one per packet wanted) is required for
  // AAC output (kAudioConverterErr_RequiresPacketDescriptionsError without it).
  // kAudioConverterErr_InvalidOutputSize when not even one packet fits the room.
  [[nodiscard]] OSStatus fillComplexBuffer(AudioConverterComplexInputDataProc inputProc, void* inUserData,
                                           uint32_t* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                           AudioStreamPacketDescription* outPacketDescription);

  // AudioConverterReset: drops buffered input and output and restarts the codec.
  OSStatus reset();

  struct Impl;

 private:
  explicit AudioConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The AAC bit rates we offer for a sample rate and channel count, ascending. FFmpeg
// publishes no such list, so the list is ours: the usual encoder steps (8000,
// 12000, 16000, 20000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000,
// 112000, 128000, 144000, 160000, 192000, 224000, 256000, 288000, 320000, 384000,
// 448000, 512000, 576000, 640000 bit/s) from 8000 x channels up to what an access
// unit can carry (6144 bits a channel a frame: 6 x sampleRate x channels) and at
// most 320000 x channels. It always holds channels x 32000 and, from 44100 Hz up,
// channels x 64000, the rates the SDK asks for by default. Empty for a rate or a
// channel count that AAC has not.
ZORVA_EXPORT std::vector<uint32_t> applicableAACBitRates(double sampleRate, uint32_t channels);

}  // namespace zorva::platform
