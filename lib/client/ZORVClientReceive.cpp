// What a client receives: the pump (sessionParseLength) hands every message it
// parsed to receivedMessage. Audio becomes one ADTS-framed AAC frame and video one
// Annex-B access unit, with its timecode in milliseconds; here they become format
// descriptions and samples for the playback delegate, and data messages go to the
// data event delegate, synchronously on the thread that is inside the client's
// read. Connecting, logging in, redirects, sends and waits are in ZORVClient.cpp.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include <zorv/amf.h>
#include <zorv/buffer_utils.h>
#include <zorv/push_publish_elementary.h>
#include <zorv/push_publish_media.h>
#include <zorv/push_publish_receive.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/FormatDescription.h>
#include <zorva/platform/FrameTrace.h>
#include <zorva/platform/MediaSample.h>
#include <zorva/platform/MediaTime.h>

#include "client/ZORVClient.h"
#include "foundation/TransportHandles.h"
#include "foundation/ZCTLogger.h"
#include "foundation/ZORVDataConversion.h"
#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

namespace {

constexpr uint32_t kADTSHeaderSize = 7;
constexpr uint32_t kStartCodeSize = 4;

// NAL unit types the receive path acts on.
constexpr uint8_t kNALTypeSlice = 1;
constexpr uint8_t kNALTypeIDR = 5;
constexpr uint8_t kNALTypeSPS = 7;
constexpr uint8_t kNALTypePPS = 8;
constexpr uint8_t kNALTypeAUD = 9;

// Frame types handed to the delegate.
constexpr uint32_t kFrameTypeKey = 1;
constexpr uint32_t kFrameTypeInter = 2;

// The sample type of received audio data.
constexpr uint32_t kAudioSampleTypeAAC = 5;

// CoreMedia's kCMBlockBufferBlockAllocationFailedErr.
constexpr int32_t kBlockBufferAllocationFailed = -12702;

// Channel configuration -> channels; configuration 7 is 7.1, eight channels.
constexpr uint32_t kAACChannelCounts[8] = {0, 1, 2, 3, 4, 5, 6, 8};

using ParameterSet = platform::VideoFormatDescription::ParameterSet;

// Whether `sets` is the one parameter set [begin, end).
bool isOnlySet(const std::vector<ParameterSet>& sets, const uint8_t* begin, const uint8_t* end) {
  return sets.size() == 1 && std::equal(sets.front().begin(), sets.front().end(), begin, end);
}

// A timecode in ms as a MediaTime at timescale 1000.
platform::MediaTime millisecondsTime(uint64_t ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return platform::MediaTime::make(static_cast<int64_t>(ms > kMax ? kMax : ms), 1000);
}

}  // namespace

// --- messages ----------------------------------------------------------------

void ZORVClient::receivedMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder) {
  const uint32_t type = pushPublishMessageHolderGetType(holder);
  if (type == PUSH_PUBLISH_MSG_AUDIO) {
    receivedAudioMessage(session, holder);
  } else if (type == PUSH_PUBLISH_MSG_VIDEO) {
    receivedVideoMessage(session, holder);
  } else if (type == 15 || type == PUSH_PUBLISH_MSG_DATA_AMF0) {
    receivedDataMessage(session, holder);
  }
  // Other types (commands, results, status, control) were handled by the session.
}

void ZORVClient::receivedAudioMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder) {
  const uint32_t payloadLength = pushPublishMessageHolderGetBufferLen(holder);
  const uint64_t timecode = pushPublishMessageHolderGetTimecode(holder);
  if (payloadLength < 3) return;
  if (pushPublishMessageIsAudioCodecConfig(holder)) {
    uint32_t err = pushPublishMessageAudioSetCodecConfig(session, holder);
    if (err != 0) ZORV_LOG_ERROR("pushPublishMessageAudioSetCodecConfig failed err:%d", static_cast<int>(err));
    return;
  }
  uint8_t* bytes = nullptr;
  uint32_t bytesLength = 0;
  uint8_t freeFlag = 0;
  pushPublishMessageAudioGenerateElementary(session, holder, &bytes, &bytesLength, &freeFlag);
  if (bytesLength > 0 && bytes != nullptr) {
    totalByteLength_ += bytesLength;
    receivedRawAudioFrame(bytes, bytesLength, timecode);
  } else {
    ZORV_LOG_VERBOSE("bufferLen is zero, should never happen?");
  }
  if (freeFlag) std::free(bytes);
}

void ZORVClient::receivedVideoMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder) {
  const uint32_t payloadLength = pushPublishMessageHolderGetBufferLen(holder);
  const uint64_t timecode = pushPublishMessageHolderGetTimecode(holder);
  if (payloadLength < 3) {
    uint8_t command = 0;
    if (pushPublishMessageIsVideoEnhancedSeek(holder, &command)) {
      ZORV_LOG_VERBOSE("%s",
                       command == 0 ? "receivedMessage[enhanced-seek-start]" : "receivedMessage[enhanced-seek-stop]");
    }
    return;
  }
  if (pushPublishMessageIsVideoCodecConfig(holder)) {
    ZORV_LOG_VERBOSE("BUFFERTYPE_VIDEO_CONFIG");
    uint32_t err = pushPublishMessageVideoSetCodecConfig(session, holder);
    if (err != 0) {
      ZORV_LOG_ERROR("pushPublishMessageVideoSetCodecConfig returned error:%d", static_cast<int>(err));
    }
    return;
  }
  int32_t offset = 0;
  uint8_t* bytes = nullptr;
  uint32_t bytesLength = 0;
  uint8_t freeFlag = 0;
  pushPublishMessageVideoGenerateElementary(session, holder, &offset, &bytes, &bytesLength, &freeFlag);
  uint64_t time = offset > 0 ? timecode + static_cast<uint64_t>(offset) : timecode;
  if (bytesLength > 0 && bytes != nullptr) {
    totalByteLength_ += bytesLength;
    receivedRawVideoFrame(bytes, bytesLength, time);
  } else {
    ZORV_LOG_VERBOSE("bufferLen is zero, should never happen?");
  }
  if (freeFlag) std::free(bytes);
}

void ZORVClient::receivedDataMessage(PushPublishSessionZORV* session, PushPublishMessageHolder* holder) {
  uint8_t* payload = pushPublishMessageHolderGetBufferPtr(holder);
  const uint32_t payloadLength = pushPublishMessageHolderGetBufferLen(holder);
  ZORV_LOG_VERBOSE("CONTENTTYPE_DATA");
  AMFDataContextPtr context(amfDataContextSerializeWrap(payload, payloadLength));
  if (!context) {
    ZORV_LOG_VERBOSE("functionSerializePtr is NULL, should never happen?");
    return;
  }
  AMFDataList* deserialized = nullptr;
  // A body with a value that cannot be read still hands out the values before it,
  // and those are passed on as before.
  (void)amfDataListDeserialize(context.get(), &deserialized);
  AMFDataListPtr list(deserialized);
  if (!list) {
    ZORV_LOG_VERBOSE("amfDataListPtr is NULL, should never happen?");
    return;
  }
  // The text form of the values is only built when verbose lines are written.
  if (ZCTLogger::logLevel() == ZORVLogLevelVerbose) {
    if (TransportCStringPtr text{amfDataArrayToString(list.get())}) ZORV_LOG_VERBOSE("%s", text.get());
  }
  uint32_t r = pushPublishMessageHandleStreamDataEvent(session, holder, list.get());
  if (r != 0) ZORV_LOG_ERROR("pushPublishMessageHandleStreamDataEvent failed r:%d", static_cast<int>(r));
  AMFDataObj* metaData = nullptr;
  if (pushPublishMessageIsOnMetaData(list.get(), &metaData) && metaData != nullptr) {
    onMetaData_ = toZORVDataMap(metaData);
  }
  if (auto delegate = dataEventDelegate_.lock()) {
    delegate->didReceiveDataEvent(*this, list.get(), std::nullopt);
  }
}

// --- audio -------------------------------------------------------------------

void ZORVClient::receivedRawAudioFrame(uint8_t* data, uint32_t size, uint64_t timecode) {
  if (timecode == 0) {
    ZORV_LOG_VERBOSE("timecode is zero, does this ever happen?");
    return;
  }
  // Only AAC arrives ADTS-framed; a frame too short for the header, or a body of
  // another sound format passed through unchanged, cannot be described.
  if (data == nullptr || size < kADTSHeaderSize) {
    ZORV_LOG_VERBOSE("audio frame too short for an ADTS header size:%u", size);
    return;
  }
  if (data[0] != 0xFF || (data[1] & 0xF6) != 0xF0) {
    ZORV_LOG_VERBOSE("audio frame is not ADTS: %02X %02X", data[0], data[1]);
    return;
  }

  if (!audioPlaybackFormatDesc_) {
    ZORV_LOG_VERBOSE("audioPlaybackFormatDesc");
    const uint32_t profile = (data[2] >> 6) & 0x03;
    const uint32_t sampleRateIndex = (data[2] >> 2) & 0x0F;
    const uint32_t channelConfig = ((data[2] & 0x01) << 2) | ((data[3] >> 6) & 0x03);

    uint32_t rates[PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT] = {};
    const uint32_t rateCount = aacSampleRates(rates, sizeof rates);

    platform::AudioStreamBasicDescription asbd;
    asbd.sampleRate = sampleRateIndex < rateCount ? rates[sampleRateIndex] : 44100;
    asbd.formatID = platform::kAudioFormatMPEG4AAC;
    asbd.formatFlags = profile + 1;  // the MPEG-4 audio object type
    asbd.framesPerPacket = 1024;
    asbd.channelsPerFrame = kAACChannelCounts[channelConfig];
    asbd.bytesPerPacket = 0;
    asbd.bytesPerFrame = 0;
    asbd.bitsPerChannel = 0;

    int32_t status = platform::kFormatDescriptionNoError;
    auto format = platform::AudioFormatDescription::create(asbd, {}, &status);
    if (!format) {
      ZORV_LOG_ERROR("Couldn't create audio description; status = %d", static_cast<int>(status));
    } else {
      audioPlaybackFormatDesc_ = format;
      if (auto delegate = playbackDelegate()) delegate->didSetAudioFormatDescription(*this, format);
    }
  }

  if (auto delegate = playbackDelegate()) {
    delegate->didReceiveAudioData(*this, data + kADTSHeaderSize, size - kADTSHeaderSize, millisecondsTime(timecode),
                                  kAudioSampleTypeAAC);
  }
}

// --- video -------------------------------------------------------------------

bool ZORVClient::findNextNALMarker(const uint8_t* data, uint32_t length, uint32_t startIndex, uint32_t* nalIndex,
                                   uint32_t* nalSize) {
  if (data == nullptr || length < kStartCodeSize) return false;
  const uint32_t end = length - kStartCodeSize;
  if (end <= startIndex) return false;

  // A start code counts when a byte follows it: codes lying wholly before the last byte.
  const uint32_t searchEnd = length - 1;
  const auto first = static_cast<uint32_t>(bufferUtilsNextStartCode4(data, startIndex, searchEnd));
  if (first >= end) return false;
  const auto next = static_cast<uint32_t>(bufferUtilsNextStartCode4(data, first + kStartCodeSize, searchEnd));

  if (nalIndex != nullptr) *nalIndex = first;
  if (nalSize != nullptr) *nalSize = (next < end ? next : length) - first;
  return true;
}

void ZORVClient::receivedRawVideoFrame(uint8_t* data, uint32_t size, uint64_t timecode) {
  platform::markFrame(platform::FramePoint::Received, static_cast<int64_t>(timecode), size);
  // One message holds one access unit: every coded slice of one picture. They
  // go on together as one sample, so a decoder fed sample by sample gets whole
  // pictures whatever the number of slices the encoder wrote.
  struct Unit {
    uint32_t index;
    uint32_t size;
  };
  std::vector<Unit> slices;
  bool keyFrame = false;

  // Parameter sets of this access unit: where they are (start code included).
  const uint8_t* sps = nullptr;
  uint32_t spsSize = 0;
  const uint8_t* pps = nullptr;
  uint32_t ppsSize = 0;

  uint32_t nalIndex = 0;
  uint32_t nalSize = 0;
  uint32_t searchFrom = 0;
  while (findNextNALMarker(data, size, searchFrom, &nalIndex, &nalSize)) {
    searchFrom = nalIndex + kStartCodeSize;
    const uint8_t* nal = data + nalIndex;
    const uint8_t nalType = nal[kStartCodeSize] & 0x1F;

    switch (nalType) {
      case kNALTypeSlice:
        slices.push_back({nalIndex, nalSize});
        break;
      case kNALTypeIDR:
        slices.push_back({nalIndex, nalSize});
        keyFrame = true;
        break;
      case kNALTypeSPS:
        if (sps == nullptr) {
          sps = nal;
          spsSize = nalSize;
        }
        break;
      case kNALTypePPS:
        if (pps == nullptr) {
          pps = nal;
          ppsSize = nalSize;
        }
        break;
      case kNALTypeAUD:
        break;
      default:
        ZORV_LOG_VERBOSE("not handled nalu type:%d size:%d", static_cast<int>(nalType), static_cast<int>(nalSize));
        // A unit holds at least its start code and header byte, so five bytes are there.
        ZORV_LOG_VERBOSE("%02X %02X %02X %02X %02X", nal[0], nal[1], nal[2], nal[3], nal[4]);
        break;
    }
  }

  // The description comes from the first access unit that holds both parameter
  // sets, before its picture goes on (the sets are read before the slices are
  // moved below, which may overwrite them). A key frame whose sets differ from
  // the description's (the picture size or the coding changed mid-stream)
  // replaces it: its slices and those after it are of the new sets.
  // The sets are compared where they lie; copies are made only for a new description.
  const bool bothSets = sps != nullptr && pps != nullptr;
  const bool newParameterSets = bothSets && videoPlaybackFormatDesc_ && keyFrame &&
                                !(isOnlySet(videoPlaybackFormatDesc_->spsList(), sps + kStartCodeSize, sps + spsSize) &&
                                  isOnlySet(videoPlaybackFormatDesc_->ppsList(), pps + kStartCodeSize, pps + ppsSize));
  if (bothSets && (!videoPlaybackFormatDesc_ || newParameterSets)) {
    if (newParameterSets) ZORV_LOG_VERBOSE("parameter sets changed at a key frame");
    ZORV_LOG_VERBOSE("SPS + PPS = videoPlaybackFormatDesc");
    std::vector<ParameterSet> spsList;
    std::vector<ParameterSet> ppsList;
    spsList.emplace_back(sps + kStartCodeSize, sps + spsSize);
    ppsList.emplace_back(pps + kStartCodeSize, pps + ppsSize);
    int32_t status = platform::kFormatDescriptionNoError;
    auto format = platform::VideoFormatDescription::createFromH264ParameterSets(spsList, ppsList, 4, &status);
    if (!format) {
      ZORV_LOG_ERROR("CMVideoFormatDescriptionCreateFromH264ParameterSets failed err:%d", static_cast<int>(status));
    } else {
      videoPlaybackFormatDesc_ = format;
      if (auto delegate = playbackDelegate()) delegate->didSetVideoFormatDescription(*this, format);
    }
  }

  if (slices.empty()) return;
  if (timecode == 0) {
    ZORV_LOG_VERBOSE("timecode == 0");
    return;
  }

  // The slices in length-prefixed form, one after the other from where the first
  // one starts, in place: units are in order and do not overlap, so each moves
  // only towards the front, over bytes already read.
  const uint32_t first = slices.front().index;
  uint32_t end = first;
  for (const Unit& unit : slices) {
    if (unit.index != end) std::memmove(data + end, data + unit.index, unit.size);
    const uint32_t nalLength = unit.size - kStartCodeSize;
    data[end] = static_cast<uint8_t>(nalLength >> 24);
    data[end + 1] = static_cast<uint8_t>(nalLength >> 16);
    data[end + 2] = static_cast<uint8_t>(nalLength >> 8);
    data[end + 3] = static_cast<uint8_t>(nalLength);
    end += unit.size;
  }
  processFrame(data + first, end - first, timecode, keyFrame ? kFrameTypeKey : kFrameTypeInter);
}

void ZORVClient::processFrame(uint8_t* data, int64_t length, uint64_t timecode, uint32_t frameType) {
  if (timecode == 0) {
    ZORV_LOG_VERBOSE("timecode == 0");
    return;
  }
  // A length prefix and a NAL header at least.
  if (data == nullptr || length < static_cast<int64_t>(kStartCodeSize) + 1) {
    ZORV_LOG_VERBOSE("access unit of length %lld dropped", static_cast<long long>(length));
    return;
  }

  // Timing. Timecodes may go back (composition offsets, a server restart): a
  // difference that is not positive takes the default frame duration.
  platform::SampleTiming timing;
  timing.presentationTimeStamp = millisecondsTime(timecode);
  timing.decodeTimeStamp = platform::MediaTime::invalid();
  const int64_t previous = millisecondsTime(previousFrameTimecode_).value;
  const int64_t difference = timing.presentationTimeStamp.value - previous;
  if (previousFrameTimecode_ == 0 || difference <= 0) {
    timing.duration = platform::MediaTime::make(1, 30);
  } else {
    timing.duration = platform::MediaTime::make(difference, 1000);
  }
  previousFrameTimecode_ = timecode;

  auto delegate = playbackDelegate();
  if (!delegate) return;

  // Buffered playback keeps samples past the call: they own a copy. Otherwise the
  // sample points at the received bytes, valid only during the delegate call.
  const size_t sampleSize = static_cast<size_t>(length);
  platform::MediaSampleRef sample = playbackIsBuffered_
                                        ? platform::MediaSample::createCopy(data, sampleSize)
                                        : platform::MediaSample::createBorrowed(data, sampleSize, nullptr);
  if (!sample) {
    ZORV_LOG_ERROR("ZORVClient - could not create video block buffer; status = %d",
                   static_cast<int>(kBlockBufferAllocationFailed));
    return;
  }
  sample->setTiming(timing);
  sample->setNumSamples(1);
  sample->setFormatDescription(videoPlaybackFormatDesc_);

  const bool inter = frameType == kFrameTypeInter;
  platform::SampleAttachments& attachments = sample->mutableAttachments();
  attachments.displayImmediately = true;
  attachments.isDependedOnByOthers = true;
  attachments.notSync = inter;
  attachments.dependsOnOthers = inter;

  delegate->didReceiveVideoSample(*this, sample, frameType);
}

}  // namespace zorva
