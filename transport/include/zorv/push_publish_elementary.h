#ifndef ZORV_PUSH_PUBLISH_ELEMENTARY_H
#define ZORV_PUSH_PUBLISH_ELEMENTARY_H

/*
 * FLV-style media bodies received during playback, and the elementary streams
 * made from them.
 *
 * Body layout (as the publishing side writes it):
 *   video  byte 0: frame type in bits 5-4 (1 key, 2 inter, 3 disposable) and codec
 *          id in bits 3-0 (7 H.264, 12 H.265). For codec ids 7, 8, 10, 11 and 12 a
 *          body of at least 5 bytes has a 5-byte header: byte 1 packet type (0
 *          decoder configuration), bytes 2-4 the composition time offset in ms
 *          (signed 24-bit); the NAL units follow, each behind a 4-byte big-endian
 *          length. Every other video body has a 1-byte header.
 *   audio  byte 0: sound format in bits 7-4 (10 AAC). Formats 9, 10 and 12 have a
 *          2-byte header whose byte 1 is the packet type (0 configuration); the
 *          others a 1-byte header.
 *
 * A message belongs to the stream whose server stream id equals the message's
 * stream id (a stream id of 0 belongs to none).
 *
 * The rebuilds turn a body into what a decoder takes: Annex-B access units for
 * H.264 and H.265 (with an access unit delimiter and, on key frames, the stream's
 * parameter sets) and ADTS-framed AAC. Their out parameters are cleared first
 * (bytes NULL, length 0, free flag 0). With the free flag 1 the bytes are a new
 * allocation the caller frees with free(); with 0 they point into the message
 * payload, valid until the parser finishes the received block.
 *
 * Bodies are hostile: every length is checked against the bytes present before it
 * is used. Nothing here keeps state; the caller serialises use of the session.
 */

#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_receive.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

/* "No codec": the codec of an empty body, and a codec name in no table row. */
#define PUSH_PUBLISH_CODEC_NONE 0xFFFFFFFFu

/* Size of an ADTS header without CRC, and the largest frame its 13-bit length
 * field can describe (header included). */
#define ADTS_HEADER_LENGTH 7u
#define ADTS_MAX_FRAME_LENGTH 8191u

/* ---- body tests and fields ---- */

/* The stream of the message, or NULL. */
ZORV_API PushPublishStream *pushPublishMessageGetStream(PushPublishSessionZORV *session,
                                                        const PushPublishMessageHolder *holder);
/* Bits 5-4 of byte 0; 2 without a body. */
ZORV_API uint32_t pushPublishMessageGetVideoFrameType(const PushPublishMessageHolder *holder);
/* Bits 3-0 of byte 0; PUSH_PUBLISH_CODEC_NONE without a body. */
ZORV_API uint32_t pushPublishMessageGetVideoCodec(const PushPublishMessageHolder *holder);
/* 1 when bits 5-4 of byte 0 are 1. */
ZORV_API uint32_t pushPublishMessageIsVideoKeyFrame(const PushPublishMessageHolder *holder);
/* The composition time offset for codec ids 7, 8, 10, 11, 12 and at least 5
 * bytes, else 0. */
ZORV_API int32_t pushPublishMessageGetVideoTimecodeOffset(const PushPublishMessageHolder *holder);
/* The video header length: 5 for codec ids 7, 8, 10, 11, 12 with at least 5
 * bytes, else 1. */
ZORV_API uint32_t pushPublishMessageGetVideoDataOffset(const PushPublishMessageHolder *holder);
/* 1 for at least 3 bytes, codec id 7, 8, 10, 11 or 12 and packet type 0. */
ZORV_API uint32_t pushPublishMessageIsVideoCodecConfig(const PushPublishMessageHolder *holder);
/* 1 when the body is exactly 2 bytes; *command (when given) = byte 1. */
ZORV_API uint32_t pushPublishMessageIsVideoEnhancedSeek(const PushPublishMessageHolder *holder, uint8_t *command);
/* Bits 7-4 of byte 0; PUSH_PUBLISH_CODEC_NONE without a body. */
ZORV_API uint32_t pushPublishMessageGetAudioCodec(const PushPublishMessageHolder *holder);
/* The audio header length: 2 for formats 9, 10, 12 (and 2 bytes or more), else 1. */
ZORV_API uint32_t pushPublishMessageGetAudioDataOffset(const PushPublishMessageHolder *holder);
/* 1 for at least 2 bytes, sound format 9, 10 or 12 and packet type 0. */
ZORV_API uint32_t pushPublishMessageIsAudioCodecConfig(const PushPublishMessageHolder *holder);

/* ---- decoder configurations ---- */

/* The body after the video header becomes the stream's hvcC (codec 12), avcC
 * (codec 7, with its first SPS and PPS) or other decoder configuration. 0 (also
 * when no stream matches), or 1 when a copy could not be allocated. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageVideoSetCodecConfig(PushPublishSessionZORV *session,
                                                                       const PushPublishMessageHolder *holder);
/* The body after the audio header becomes the stream's AudioSpecificConfig. 0
 * (also when no stream matches), or 1 when the copy could not be allocated. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageAudioSetCodecConfig(PushPublishSessionZORV *session,
                                                                       const PushPublishMessageHolder *holder);

/* ---- rebuilds ---- */

/* H.265 and H.264 bodies go to their rebuilds; any other codec's body is handed on
 * after its header, in place. *compositionOffset is the body's composition time
 * offset. 0, or 1 when no stream matches or the rebuild fails. */
ZORV_API uint32_t pushPublishMessageVideoGenerateElementary(PushPublishSessionZORV *session,
                                                            const PushPublishMessageHolder *holder,
                                                            int32_t *compositionOffset, uint8_t **bytes,
                                                            uint32_t *length, uint8_t *freeFlag);
/* One Annex-B access unit: AUD (when the body has none), on a key frame the
 * stream's parameter sets the body lacks, then the body's NAL units, each behind
 * 00 00 00 01. Units of length 0 are skipped; the walk stops at the first unit
 * that would run past the body. 0, or 1 when no stream matches, the access unit
 * would hold 50 units or more, or memory runs out. */
ZORV_API uint32_t pushPublishMessageVideoGenerateElementaryH264(PushPublishSessionZORV *session,
                                                                const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                                uint32_t *length, uint8_t *freeFlag);
ZORV_API uint32_t pushPublishMessageVideoGenerateElementaryH265(PushPublishSessionZORV *session,
                                                                const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                                uint32_t *length, uint8_t *freeFlag);
/* AAC bodies go to the ADTS rebuild; any other body is handed on after its
 * header, in place. 0, or 1 when no stream matches or the rebuild fails. */
ZORV_API uint32_t pushPublishMessageAudioGenerateElementary(PushPublishSessionZORV *session,
                                                            const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                            uint32_t *length, uint8_t *freeFlag);
/* ADTS header from the stream's AudioSpecificConfig, then the raw AAC. 0, or 1
 * when no stream matches, the stream has no AudioSpecificConfig, the body is
 * shorter than its header, the frame is too long for ADTS, or memory runs out. */
ZORV_API uint32_t pushPublishMessageAudioGenerateElementaryAAC(PushPublishSessionZORV *session,
                                                               const PushPublishMessageHolder *holder, uint8_t **bytes,
                                                               uint32_t *length, uint8_t *freeFlag);

/* ---- transport-stream pieces ---- */

/* Describes a length-prefixed H.264 frame as borrowed fragments: start code and
 * NAL unit for each unit, the session's AUD first when the frame has none, and on
 * a key frame the stream's SPS and PPS when the frame lacks them. Does nothing
 * without a list (returns 0). 0, or 1 when the list could not grow: it is then
 * empty, and none of the frame is described. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageH264FrameToElementaryPacketFragmentList(
    PushPublishSessionZORV *session, const PushPublishStream *stream, uint32_t frameType, const uint8_t *frame,
    uint32_t length, PacketFragmentList *list);
/* Not available for H.265: prints a warning and adds nothing. Returns 0. */
ZORV_API uint32_t pushPublishMessageH265FrameToElementaryPacketFragmentList(PushPublishSessionZORV *session,
                                                                            const PushPublishStream *stream,
                                                                            uint32_t frameType, const uint8_t *frame,
                                                                            uint32_t length, PacketFragmentList *list);
/* The 7-byte ADTS header (no CRC) of a raw AAC frame of payloadLength bytes, from
 * the stream's object type, sample rate and channel count. `unused` is not read.
 * 0, or 1 (nothing written) without a stream or output, or when payloadLength + 7
 * exceeds ADTS_MAX_FRAME_LENGTH. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishMessageAACFrameToADTSHeader(PushPublishSessionZORV *session,
                                                                        const PushPublishStream *stream,
                                                                        const uint8_t *unused, uint32_t payloadLength,
                                                                        uint8_t *header);

/* ---- metadata ---- */

/* 1 when the list is an onMetaData: [name, object] or ["@setDataFrame", name,
 * object] with the name "onMetaData" (any case). *object (when given) is set to
 * the object item when it is an Object or ECMA array, else NULL. */
ZORV_API uint32_t pushPublishMessageIsOnMetaData(const AMFDataList *list, AMFDataObj **object);
/* Takes the parameters of an onMetaData into the message's stream: codec names,
 * frame and display sizes, frame rate, data rates, H.264 profile and level, audio
 * sample rate, channels and AAC object type; each only when present as the right
 * type. Numbers are truncated to whole numbers and clamped to 0..4294967295.
 * Returns 0. */
ZORV_API uint32_t pushPublishMessageHandleStreamDataEvent(PushPublishSessionZORV *session,
                                                          const PushPublishMessageHolder *holder,
                                                          const AMFDataList *list);

/* Codec ids of codec names (ignoring ASCII case), or PUSH_PUBLISH_CODEC_NONE. */
ZORV_API uint32_t pushPublishAudioCodecStringToId(const char *name);
ZORV_API uint32_t pushPublishVideoCodecStringToId(const char *name);

ZORV_END_DECLS

#endif
