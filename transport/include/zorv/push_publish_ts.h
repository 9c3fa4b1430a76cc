#ifndef ZORV_PUSH_PUBLISH_TS_H
#define ZORV_PUSH_PUBLISH_TS_H

/*
 * MPEG-2 transport stream output of a push-publish session (protocol 1).
 *
 * Per stream slot one program (number 1, PMT PID 0xFFF) with up to one H.264 video
 * (PID 0x100, stream id E0) and one AAC audio (PID 0x101, stream id C0, ADTS)
 * elementary stream. Frames are described as packet fragment lists and copied into
 * 188-byte packets; packets are gathered into blocks of packetsPerBlock (7) that go
 * to the session's write queue as one message each, when the next packet needs
 * room (or after every frame with flushEachFrame).
 *
 * Before each PES the PAT and PMT are written when none was sent yet or more than
 * patIntervalMs of the clock have passed. Each PES carries a PCR in its first
 * packet on the PID that carries the clock (video when the stream has H.264,
 * otherwise audio), running pcrDelayMs behind the last timestamp of that kind.
 * PTS, DTS and PCR are 90 kHz values on the 33-bit clock.
 *
 * H.265 streams write no video in this mode (their frames cannot be described
 * yet); such a stream counts as audio-only, so the audio carries the PCR.
 *
 * A frame that cannot be written (no memory, an AAC frame too long for ADTS) is
 * dropped and the call returns 1; packets of it already made stay queued.
 */

#include <stdint.h>

#include <zorv/amf.h>
#include <zorv/packet_fragment_list.h>
#include <zorv/push_publish_session.h>
#include <zorv/zorv_export.h>

ZORV_BEGIN_DECLS

#define TS_PACKET_SIZE 188u
#define TS_RTP_HEADER_SIZE 12u
#define TS_PMT_PID 0xFFFu
#define TS_NO_PCR_PID 0x1FFFu
#define TS_MAX_PENDING_AUDIO 10u
/* 2^33 / 90: the wrap of the 33-bit 90 kHz clock in milliseconds. */
#define TS_CLOCK_WRAP_MS 95443717LL
#define TS_CLOCK_MASK 0x1FFFFFFFFULL

/* One AAC frame waiting for its PES. */
typedef struct PushPublishTSPendingAudio {
    uint8_t adts[7];
    uint64_t timecode; /* ms */
    uint64_t pts;      /* 90 kHz */
    uint8_t *data;     /* own copy of the raw AAC frame, in the state's audioPayload after its ADTS header */
    uint32_t size;
} PushPublishTSPendingAudio;

/* The MPEG-TS state of one stream. */
struct PushPublishStreamTSSession {
    uint32_t videoPID;          /* 0x100 */
    uint32_t audioPID;          /* 0x101 */
    uint32_t videoStreamId;     /* 0xE0 */
    uint32_t audioStreamId;     /* 0xC0 */
    uint32_t dataStreamId;      /* 0xBD (data frames are ignored) */
    uint32_t videoContinuity;   /* continuity counter of the video PID; 0xFFFFFFFF: none yet */
    uint32_t audioContinuity;   /* of the audio PID */
    uint32_t patContinuity;     /* shared by the PAT and PMT packets */
    uint32_t packetsPerBlock;   /* 7 transport packets per queued block */
    uint32_t audioFramesPerPES; /* 3 AAC frames per PES (1 to 10) */
    uint8_t zeroPESLength;      /* 1: video PES_packet_length 0 (unbounded) */
    uint8_t audioDiscontinuity; /* set the discontinuity indicator in the next audio PCR packet */
    uint8_t videoDiscontinuity; /* the same for video */
    uint8_t flushEachFrame;     /* queue the current block after every frame */
    uint8_t noPCRPID;           /* PCR PID 0x1FFF in the PMT */
    uint8_t pcrEnabled;         /* a PCR in the first packet of each PES */
    uint32_t pcrDelayMs;        /* 750: the PCR runs this far behind the last timestamp */
    int64_t lastPATTime;        /* clock ms of the last PAT and PMT; -1 none */
    uint32_t patIntervalMs;     /* 1000 */
    uint8_t isRTPWrapped;       /* reserve a 12-byte RTP header per block (not supported) */
    int64_t lastAudioTimecode;  /* ms; -1 none */
    int64_t lastVideoTimecode;
    int64_t lastPCR;             /* ms; -1 none */
    uint8_t *block;              /* the block being filled: its write-queue node, then its packets */
    struct TSBlockPool *pool;    /* written blocks come back here for reuse */
    uint32_t blockOffset;        /* where the current packet starts in the block */
    uint32_t packetsInBlock;     /* packets started in the block */
    uint32_t blockCapacity;      /* packets the current block has room for */
    uint32_t blockStart;         /* offset of its first packet (after the node and, when
                                    RTP-wrapped, 12 reserved bytes) */
    int32_t audioClockRate;      /* sample rate the audio clock runs at; -1 none */
    int64_t audioSampleClock;    /* audio position in samples; -1 none */
    uint8_t useAudioSampleClock; /* derive audio PTS from the sample clock */
    PushPublishTSPendingAudio pendingAudio[TS_MAX_PENDING_AUDIO];
    uint32_t pendingAudioCount;
    /* The pending frames as the next audio PES carries them: each one's ADTS
     * header, then the frame; the buffer is kept for the next PES. */
    uint8_t *audioPayload;
    uint32_t audioPayloadLength;
    uint32_t audioPayloadCapacity;
    /* The fragment list of the frame being written, kept for the next frame. */
    PacketFragmentList *fragments;
    /* The clock of the PAT/PMT cadence in ms; NULL: the wall clock
     * (systemUtilsCurrentTimeMillis). Tests install their own. */
    int64_t (*currentTimeMillis)(void);
};

/* For every stream: frees any old state and makes a new one with the defaults.
 * 0, or 1 when memory runs out for a stream's state (that stream writes nothing;
 * the others are prepared). */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionTSPacketizerPrepare(PushPublishSessionZORV *session);
/* Frees the stream's state (its partly filled block is not sent) and clears
 * stream->tsSession. Returns 0. */
ZORV_API uint32_t pushPublishSessionTSPacketizerFreeSessions(PushPublishSessionZORV *session,
                                                             PushPublishStream *stream);
/* One video access unit: Annex-B (4-byte start codes) or 4-byte length-prefixed
 * NAL units. The caller's bytes are not changed. 0 (also for a frame ignored: no
 * TS state, no H.264 stream, nothing in it), or 1 when it could not be written. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionTSPacketizerAddVideoFrame(PushPublishSessionZORV *session,
                                                                             uint32_t index, uint64_t presentationTime,
                                                                             uint64_t decodingTime, uint32_t frameType,
                                                                             const uint8_t *data, uint32_t length);
/* One raw AAC frame (no ADTS header); frames are gathered audioFramesPerPES to a
 * PES. 0 (also for a frame ignored: no TS state, no AAC stream, no bytes), or 1
 * when the frame cannot be carried (too long for ADTS) or the PES it completes
 * could not be written. */
ZORV_API ZORV_NODISCARD uint32_t pushPublishSessionTSPacketizerAddAudioFrame(PushPublishSessionZORV *session,
                                                                             uint32_t index, uint64_t timecode,
                                                                             const uint8_t *data, uint32_t length);
/* Data frames are not carried in the transport stream. Returns 0. */
ZORV_API uint32_t pushPublishSessionTSPacketizerAddDataFrame(PushPublishSessionZORV *session, uint32_t index,
                                                             uint64_t timecode, AMFDataList *list);

ZORV_END_DECLS

#endif
