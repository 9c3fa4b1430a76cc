#ifndef ZORV_PUSH_PUBLISH_MEDIA_H
#define ZORV_PUSH_PUBLISH_MEDIA_H

/*
 * Publishing media on a push-publish session: the stream parameters that the
 * client sets once, and the messages that carry each frame.
 *
 * Bodies are FLV-style. Per stream i (channels of zorv_header.h):
 *
 *   metadata             channel 3i + 6, type 18: "@setDataFrame", "onMetaData", Object
 *   audio configuration  channel 3i + 4, type 8:  AF 00, AudioSpecificConfig (2 bytes)
 *   audio frame          channel 3i + 4, type 8:  AF 01, raw AAC
 *   video configuration  channel 3i + 5, type 9:  (codec | 0x10) 00 00 00 00, decoder record
 *   video frame          channel 3i + 5, type 9:  (frameType << 4 | codec) 01, composition
 *                                                 offset (24 bits), NAL units each behind a
 *                                                 4-byte big-endian length
 *
 * all with the stream's server id as message stream id. Before the first frame of a
 * stream the session sends its metadata, and before the first frame of each kind
 * the decoder configuration of that kind (the stream's needMetaData,
 * needAudioConfig and needVideoConfig flags).
 *
 * Every function takes the session first and does nothing (result 0) for a NULL
 * session or a stream index at or above the stream count. Byte and text values
 * handed in are copied; the session owns its copies. Times are milliseconds.
 *
 * Parameter sets and decoder configuration records are read with every field
 * checked against the bytes given: a truncated record yields what lies wholly
 * inside it and never a read past its end.
 */

#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* FLV codec ids. */
#define PUSH_PUBLISH_VIDEO_CODEC_AVC 7   /* H.264, metadata "avc1" */
#define PUSH_PUBLISH_VIDEO_CODEC_HEVC 12 /* H.265, metadata "hvc1" */
#define PUSH_PUBLISH_AUDIO_CODEC_AAC 10  /* AAC, metadata "mp4a" */

/* FLV video frame types. */
#define PUSH_PUBLISH_FRAME_TYPE_KEY 1u
#define PUSH_PUBLISH_FRAME_TYPE_INTER 2u

/* The MPEG-4 sampling-frequency table (index = sampling frequency index). */
#define PUSH_PUBLISH_AAC_SAMPLE_RATE_COUNT 13u

/* Most entries of onMetaDataExtra that go into the metadata. */
#define PUSH_PUBLISH_METADATA_EXTRA_MAX 50u

/* ==== stream setters ==== */

/* Texts: replace the stored copy; NULL clears it. 0, or 1 when the copy could not
 * be allocated (the field is then empty). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetStreamName(PushPublishSessionZORV *session,
                                                                           uint32_t index, const char *name);
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetHowToPublish(PushPublishSessionZORV *session,
                                                                             uint32_t index, const char *howToPublish);

/* Command flags (booleans: any value but 0 is stored as 1). */
ZORV_API void pushPublishSessionZORVStreamSetSendFCPublish(PushPublishSessionZORV *session, uint32_t index,
                                                           uint8_t value);
ZORV_API void pushPublishSessionZORVStreamSetSendFCSubscribe(PushPublishSessionZORV *session, uint32_t index,
                                                             uint8_t value);
ZORV_API void pushPublishSessionZORVStreamSetSendFCAnnounce(PushPublishSessionZORV *session, uint32_t index,
                                                            uint8_t value);
ZORV_API void pushPublishSessionZORVStreamSetSendReleaseStream(PushPublishSessionZORV *session, uint32_t index,
                                                               uint8_t value);
ZORV_API void pushPublishSessionZORVStreamSetSendStreamCloseCommands(PushPublishSessionZORV *session, uint32_t index,
                                                                     uint8_t value);

/* Arguments of play. */
ZORV_API void pushPublishSessionZORVStreamSetPlayStart(PushPublishSessionZORV *session, uint32_t index, double value);
ZORV_API void pushPublishSessionZORVStreamSetPlayLen(PushPublishSessionZORV *session, uint32_t index, double value);

/* Video parameters. */
ZORV_API void pushPublishSessionZORVStreamSetVideoCodecId(PushPublishSessionZORV *session, uint32_t index,
                                                          int32_t codecId);
ZORV_API void pushPublishSessionZORVStreamSetVideoFrameSize(PushPublishSessionZORV *session, uint32_t index,
                                                            uint32_t width, uint32_t height);
ZORV_API void pushPublishSessionZORVStreamSetVideoDisplaySize(PushPublishSessionZORV *session, uint32_t index,
                                                              uint32_t width, uint32_t height);
ZORV_API void pushPublishSessionZORVStreamSetVideoFrameRate(PushPublishSessionZORV *session, uint32_t index,
                                                            double frameRate);
/* Bits per second. */
ZORV_API void pushPublishSessionZORVStreamSetVideoDataRate(PushPublishSessionZORV *session, uint32_t index,
                                                           uint32_t bitsPerSecond);
ZORV_API void pushPublishSessionZORVStreamSetVideoAVCProfile(PushPublishSessionZORV *session, uint32_t index,
                                                             uint32_t profile);
ZORV_API void pushPublishSessionZORVStreamSetVideoAVCLevel(PushPublishSessionZORV *session, uint32_t index,
                                                           double level);

/* Parameter sets. When the data begins with the start code 00 00 00 01, or its
 * first 4 bytes read big-endian equal its length minus 4, those 4 bytes are
 * dropped; the rest is copied. NULL or length 0 clears the field. 0, or 1 when
 * the copy could not be allocated (the field is then empty). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoNALSPS(PushPublishSessionZORV *session,
                                                                            uint32_t index, const uint8_t *data,
                                                                            uint32_t length);
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoNALPPS(PushPublishSessionZORV *session,
                                                                            uint32_t index, const uint8_t *data,
                                                                            uint32_t length);
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoNALVPS(PushPublishSessionZORV *session,
                                                                            uint32_t index, const uint8_t *data,
                                                                            uint32_t length);

/* An AVCDecoderConfigurationRecord: copied, and its first SPS and first PPS stored
 * as by the setters above when both lie wholly inside the record (a record that
 * declares no SPS or no PPS, or an empty one, stores none). 0, or 1 when a copy
 * could not be allocated. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoAVCC(PushPublishSessionZORV *session,
                                                                          uint32_t index, const uint8_t *data,
                                                                          uint32_t length);
/* An HEVCDecoderConfigurationRecord: copied; its arrays are walked up to the first
 * field that would lie outside the record, and when a VPS, an SPS and a PPS were
 * found (the last non-empty one of each type) all three are stored. 0, or 1 when
 * a copy could not be allocated. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoHVCC(PushPublishSessionZORV *session,
                                                                          uint32_t index, const uint8_t *data,
                                                                          uint32_t length);
/* Any other video decoder configuration, kept for the playback side. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetVideoCodecConfig(PushPublishSessionZORV *session,
                                                                                 uint32_t index, const uint8_t *data,
                                                                                 uint32_t length);

/* Audio parameters. */
ZORV_API void pushPublishSessionZORVStreamSetAudioCodecId(PushPublishSessionZORV *session, uint32_t index,
                                                          int32_t codecId);
ZORV_API void pushPublishSessionZORVStreamSetAudioSampleRate(PushPublishSessionZORV *session, uint32_t index,
                                                             uint32_t sampleRate);
ZORV_API void pushPublishSessionZORVStreamSetAudioChannels(PushPublishSessionZORV *session, uint32_t index,
                                                           uint32_t channels);
/* Bits per second. */
ZORV_API void pushPublishSessionZORVStreamSetAudioDataRate(PushPublishSessionZORV *session, uint32_t index,
                                                           uint32_t bitsPerSecond);
ZORV_API void pushPublishSessionZORVStreamSetAudioAACObjectType(PushPublishSessionZORV *session, uint32_t index,
                                                                uint32_t objectType);
/* An AudioSpecificConfig, kept for the playback side. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetAudioCodecConfig(PushPublishSessionZORV *session,
                                                                                 uint32_t index, const uint8_t *data,
                                                                                 uint32_t length);

/* Extra metadata entries. The session keeps its own copy of the first 50 entries
 * whose values are Strings with text, Booleans or Numbers (other entries are
 * skipped), so the caller may change or destroy its object at once. NULL clears.
 * 0, or 1 when the copy could not be allocated (the field is then empty). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamSetOnMetaDataExtra(PushPublishSessionZORV *session,
                                                                                uint32_t index,
                                                                                const AMFDataObj *extra);

/* ==== writers: each 0, or 1 when the message could not be made or queued ==== */

/* The metadata data message at the timecode. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendOnMetaData(PushPublishSessionZORV *session, uint32_t index,
                                                                  uint64_t timecode);
/* AF 00 and the AudioSpecificConfig made from the stream's object type, sample
 * rate and channel count. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendAudioCodecConfig(PushPublishSessionZORV *session, uint32_t index,
                                                                        uint64_t timecode);
/* The video decoder configuration: the stored avcC (H.264) or hvcC (H.265), or an
 * avcC made from the stored SPS and PPS. Returns 0 and sends nothing when none can
 * be made. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendVideoCodecConfig(PushPublishSessionZORV *session, uint32_t index,
                                                                        uint64_t timecode);
/* AF 01 and the raw AAC frame; an ADTS header whose frame length equals the data
 * length is dropped. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendAudioFrame(PushPublishSessionZORV *session, uint32_t index,
                                                                  uint64_t timecode, const uint8_t *data,
                                                                  uint32_t length);
/* One video frame in Annex-B form (4-byte start codes) or as it is otherwise. The
 * header carries the decoding time; the body the composition offset
 * (presentation minus decoding time). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageSendVideoFrame(PushPublishSessionZORV *session, uint32_t index,
                                                                  uint64_t presentationTime, uint64_t decodingTime,
                                                                  uint32_t frameType, const uint8_t *data,
                                                                  uint32_t length);

/* ==== per-frame dispatchers: the client's entry points ==== */

/* Each returns 0 for a NULL session, an index at or above the stream count or a
 * protocol other than 0 and 1, and otherwise the result of the first writer that
 * failed, or of the last one. In MPEG-TS mode (protocol 1) the frame goes to the
 * transport-stream packetizer (push_publish_ts.h) and its result is returned. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamAddAudioFrame(PushPublishSessionZORV *session,
                                                                           uint32_t index, uint64_t timecode,
                                                                           const uint8_t *data, uint32_t length);
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamAddVideoFrame(PushPublishSessionZORV *session,
                                                                           uint32_t index, uint64_t presentationTime,
                                                                           uint64_t decodingTime, uint32_t frameType,
                                                                           const uint8_t *data, uint32_t length);
/* Metadata when still due, then the caller's list as a stream data event (the
 * caller keeps the list). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionZORVStreamAddDataFrame(PushPublishSessionZORV *session,
                                                                          uint32_t index, uint64_t timecode,
                                                                          AMFDataList *list);

/* ==== helpers ==== */

/* Turns the 4-byte start codes 00 00 00 01 of the Annex-B frame at
 * bytes[offset .. offset + length) into 4-byte big-endian NAL lengths. Only a
 * frame of at least 5 bytes that begins with a start code is changed; 3-byte start
 * codes are not recognised (they stay inside the NAL unit before them). Never
 * reads or writes outside the range. Returns the number of NAL units, 0 when the
 * frame was left unchanged. */
ZORV_API uint32_t convertStartCodesToNALLenInPlace(uint8_t *bytes, uint32_t offset, uint32_t length);

/* Copies the 13 AAC sample rates, highest first, into buffer (size in bytes) and
 * returns 13; returns 0 when size is under 52, and 52 (the bytes needed) when
 * buffer is NULL. */
ZORV_API uint32_t aacSampleRates(uint32_t *buffer, uint32_t size);

ZORV_END_DECLS

#endif
