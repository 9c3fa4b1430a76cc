#ifndef ZORV_PUBLISH_SESSION_P_H
#define ZORV_PUBLISH_SESSION_P_H

/* Internals of the push-publish session shared by the library's source files:
 * the session and stream records (opaque in the installed header), and the
 * setters that let tests fix what is otherwise random. Tests and fuzz targets
 * include it to look inside a session. */

#include <stddef.h>
#include <stdint.h>

#include <zorv/push_publish_session.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The MPEG-TS packetizer's entry points (ts/ts_packetizer.c), so that the
 * session code calls it without naming it: session.c prepares and frees the
 * streams' TS states through them, and media_send.c's dispatchers hand the
 * frames of an MPEG-TS session to them. The packetizer sets the table in the
 * session when MPEG-TS is chosen (pushPublishSessionZORVSetProtocol, defined
 * beside it) and when it makes the streams' states; it queues what it writes
 * with pushPublishSessionAddMessage. Each entry is the function of
 * zorv/push_publish_ts.h named beside it, with that function's results. */
typedef struct PushPublishMediaWriter {
    /* pushPublishSessionTSPacketizerPrepare */
    uint32_t (*prepare)(PushPublishSessionZORV *session);
    /* pushPublishSessionTSPacketizerFreeSessions */
    uint32_t (*freeStream)(PushPublishSessionZORV *session, PushPublishStream *stream);
    /* pushPublishSessionTSPacketizerAddVideoFrame, ...AddAudioFrame, ...AddDataFrame */
    uint32_t (*addVideoFrame)(PushPublishSessionZORV *session, uint32_t index, uint64_t presentationTime,
                              uint64_t decodingTime, uint32_t frameType, const uint8_t *data, uint32_t length);
    uint32_t (*addAudioFrame)(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode, const uint8_t *data,
                              uint32_t length);
    uint32_t (*addDataFrame)(PushPublishSessionZORV *session, uint32_t index, uint64_t timecode, AMFDataList *list);
} PushPublishMediaWriter;

/* One stream slot. */
struct PushPublishStream {
    uint32_t state;          /* a STREAMSTATE_ value */
    int32_t index;           /* the slot; channels 3i + 4 (audio), + 5 (video), + 6 (data) */
    uint32_t serverStreamId; /* from the createStream result; 0 until then */
    char *name;              /* stream name of publish, play and the FC commands */
    char *howToPublish;      /* optional second argument of publish ("live", "record", "append") */
    uint8_t sendFCPublish;
    uint8_t sendFCSubscribe;
    uint8_t sendFCAnnounce;
    uint8_t sendReleaseStream;
    uint8_t sendStreamCloseCommands; /* stored; nothing reads it */
    uint8_t needMetaData;            /* onMetaData still to be sent before the next frame */
    uint8_t needVideoConfig;         /* video decoder configuration still to be sent */
    uint8_t needAudioConfig;         /* audio decoder configuration still to be sent */
    double playStart;
    double playLen;

    int32_t videoCodecId; /* FLV video codec id; -1 none */
    uint32_t frameWidth, frameHeight;
    uint32_t displayWidth, displayHeight;
    double frameRate;
    uint32_t videoDataRate; /* bits per second */
    uint32_t avcProfile;
    double avcLevel;
    /* Private copies, without start code or length prefix. */
    uint8_t *vps;
    uint32_t vpsLength;
    uint8_t *sps;
    uint32_t spsLength;
    uint8_t *pps;
    uint32_t ppsLength;
    /* Private copies of the decoder configuration records. */
    uint8_t *avcC;
    uint32_t avcCLength;
    uint8_t *hvcC;
    uint32_t hvcCLength;
    uint8_t *videoCodecConfig; /* any other video decoder configuration */
    uint32_t videoCodecConfigLength;

    int32_t audioCodecId; /* FLV sound format; -1 none */
    uint32_t audioSampleRate;
    uint32_t audioChannels;
    uint32_t audioDataRate;    /* bits per second */
    uint32_t aacObjectType;    /* 2 = LC */
    uint8_t *audioCodecConfig; /* private copy of the AudioSpecificConfig */
    uint32_t audioCodecConfigLength;

    /* Extra metadata entries. When onMetaDataExtraOwned is 1 the session owns the
     * object and destroys it with the stream; otherwise it is the caller's. */
    AMFDataObj *onMetaDataExtra;
    uint8_t onMetaDataExtraOwned;

    PushPublishStreamTSSession *tsSession; /* MPEG-TS state, or NULL */
};

/* The session record. Code outside the library reads it through the getters. */
struct PushPublishSessionZORV {
    uint32_t sessionState; /* a SESSIONSTATE_ value */
    uint32_t sessionError; /* last error code; 0 none */
    char sessionErrorDescription[PUSH_PUBLISH_ERROR_DESCRIPTION_MAX + 1];
    uint32_t logLevel; /* below 2 the parser writes per-message traces */

    ZORVSession_data flow; /* flow reports */

    uint32_t nextFunctionId;                     /* transaction id of the next call that expects an answer */
    PushPublishFunctionHolder *pendingHandlers;  /* by function id, in order of sending */
    PushPublishFunctionHolder *functionHandlers; /* by name, in order of registration */

    uint32_t inputBufferSize; /* capacity of the input buffer made by Prepare; room of every read */
    ByteBuffer *inputBuffer;  /* received bytes not yet parsed */

    PushPublishMessage *writeQueueHead; /* oldest first */
    PushPublishMessage *writeQueueTail;

    uint64_t totalBytesRead;    /* only the legacy reader advances it */
    uint64_t totalBytesWritten; /* bytes reported written */
    uint64_t totalBytesPending; /* bytes queued and not yet reported written */

    AMFDataContextSerialize *amfContext; /* reused by every command writer */

    uint64_t bytesReceived;          /* for acknowledgements */
    uint64_t bytesReceivedAtLastAck; /* bytesReceived when the last acknowledgement was queued */
    uint64_t windowAckSize;          /* only ever lowered by the server */

    char *tcUrlPrefix;        /* URL scheme, e.g. "zorv" */
    char *domain;             /* host name */
    uint32_t port;            /* TCP port; 0 leaves it out of tcUrl */
    char *dstApplicationName; /* application path (connect's "app") */
    char *queryStr;           /* query of the connection URL, without "?" */
    char *flashVersion;
    char *swfUrl;
    char *pageUrl;
    char *secureTokenSharedSecret; /* stored; nothing reads it */
    uint8_t fpad;
    uint32_t audioCodecs;
    uint32_t videoCodecs;
    uint8_t sendAppInstance; /* default application "_defapp_/_definst_" */

    char *authUserName;
    char *authPassword;
    char *authSalt;
    char *authChallenge;
    char *authOpaque;
    char *redirectURL;

    uint32_t direction; /* PushPublishDirection */
    uint32_t protocol;  /* PUSH_PUBLISH_PROTOCOL_ */
    /* The packetizer's entry points once MPEG-TS was chosen or the packetizer made
     * the streams' states (they stay, so that those states are freed); NULL
     * before, and never NULL while protocol is PUSH_PUBLISH_PROTOCOL_MPEGTS. */
    const PushPublishMediaWriter *mediaWriter;

    PushPublishStream streams[PUSH_PUBLISH_STREAM_SLOTS];
    uint32_t streamCount;

    ZORVChannelStates sendChannels;    /* outgoing header state per channel */
    ZORVChannelStates receiveChannels; /* incoming header state per channel */

    uint8_t startCode[4];  /* 00 00 00 01 */
    uint8_t avcAUD[3][2];  /* H.264 access unit delimiters, primary picture types 0..2 */
    uint8_t hevcAUD[3][3]; /* H.265 access unit delimiters, picture types 0..2 */

    /* Generator of the handshake filler bytes (xorshift, seeded from the OS). */
    uint64_t randomState;
    /* A client challenge fixed by a test; used instead of the OS random source. */
    uint8_t fixedClientChallenge[4];
    uint8_t hasFixedClientChallenge;

    /* Who may touch the input buffer now (a PushPublishReadPhase, receive.c). */
    uint8_t readPhase;
};

/* The names that module calls may not use: "connect", "createStream", "publish",
 * "play" (compared exactly). NULL-terminated. */
extern const char *const FUNCTION_NAME_BLACKLIST[];

/* A seed for the filler generator from the OS random source (never 0). */
uint64_t pushPublishRandomSeed(void);
/* Fills n bytes from the session's filler generator (xorshift64*). Not for
 * secrets: the handshake filler only. */
void pushPublishRandomFill(PushPublishSessionZORV *session, uint8_t *bytes, size_t n);
/* Fills n bytes from the OS random source (or the challenge a test fixed, for 4
 * bytes). 0, or 1 when the source failed. */
int pushPublishClientChallengeBytes(PushPublishSessionZORV *session, uint8_t *bytes, size_t n);

/* Test only: the login's client challenge bytes from now on. */
void pushPublishSessionZORVSetTestClientChallenge(PushPublishSessionZORV *session, const uint8_t bytes[4]);
/* Test only: reseeds the filler generator (0 is replaced by a fixed non-zero seed). */
void pushPublishSessionZORVSetTestRandomSeed(PushPublishSessionZORV *session, uint64_t seed);

#ifdef __cplusplus
}
#endif

#endif
