/* Dispatch of received commands: results to their pending handlers, calls to the
 * handlers registered by name, and the session's own handlers for the connect and
 * createStream results, "onStatus" and ping answers. */

#include <zorv/push_publish_receive.h>

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <zorv/system_utils.h>
#include <zorv/zorv_log.h>

#include "publish/session_p.h"

/* ---- helpers ---- */

/* A number from the server as a u32: only a finite value from 0 to 4294967295,
 * truncated. 1 when taken, else 0 (out untouched). */
static int numberToU32(double value, uint32_t *out)
{
    if (!isfinite(value) || value < 0.0 || value >= 4294967296.0) {
        return 0;
    }
    *out = (uint32_t)value;
    return 1;
}

/* A number for a "%d" in a log or error text. */
static int numberForText(double value)
{
    if (!isfinite(value) || value < (double)INT_MIN || value > (double)INT_MAX) {
        return 0;
    }
    return (int)value;
}

static int clampToInt(int64_t value)
{
    if (value < INT_MIN) {
        return INT_MIN;
    }
    if (value > INT_MAX) {
        return INT_MAX;
    }
    return (int)value;
}

/* The list's text at level 2, built only when it would be printed. */
static void logListText(AMFDataList *list)
{
    if (ZORVGetLogLevel() > 2) {
        return;
    }
    char *text = amfDataArrayToString(list);
    if (text != NULL) {
        ZORVLogMessage(ZORV_LOG_FLOW, "%s", text);
        free(text);
    }
}

/* An error whose description comes from the server when it sent one. The text is
 * stored as it is, never used as a format. */
static void setServerError(PushPublishSessionZORV *session, uint32_t code, const char *serverText, const char *fallback)
{
    pushPublishSetSessionErrorText(session, code, serverText != NULL ? serverText : fallback);
}

/* The text of a String value only when the text is the whole of it. A String
 * from the wire carries its length and may hold a NUL byte; read as a C string
 * it would be cut there, and a cut host, code, name or login value is not what
 * the server sent. */
typedef enum {
    WireTextNone = 0,  /* no String */
    WireTextWhole = 1, /* *out is the whole text */
    WireTextCut = 2    /* a String with a NUL byte inside: unusable */
} WireText;

static WireText wholeText(const AMFData *value, const char **out)
{
    *out = NULL;
    if (amfDataGetObjectType(value) != AMFDataTypeString) {
        return WireTextNone;
    }
    const AMFDataItem *item = (const AMFDataItem *)value;
    const char *text = amfDataItemGetString(item);
    if (text == NULL) {
        return WireTextNone; /* no memory for it */
    }
    if (strlen(text) != item->size) {
        return WireTextCut;
    }
    *out = text;
    return WireTextWhole;
}

static WireText objText(const AMFDataObj *obj, const char *key, const char **out)
{
    return wholeText(obj != NULL ? amfDataObjGetChild(obj, key) : NULL, out);
}

/* The Strings "code" and "description" of the info object at element 3 of a
 * result or status message; a String cut by a NUL byte counts as none. Returns
 * the object, or NULL when there is none. */
static AMFDataObj *infoObject(AMFDataList *values, const char **code, const char **description)
{
    *code = NULL;
    *description = NULL;
    AMFDataObj *info = NULL;
    if (amfDataListGetObj(values, 3, &info) != 0) {
        return NULL;
    }
    objText(info, "code", code);
    objText(info, "description", description);
    return info;
}

/* Unlinks the first pending entry with the id; NULL when there is none. */
static PushPublishFunctionHolder *takePending(PushPublishSessionZORV *session, uint32_t functionId)
{
    PushPublishFunctionHolder **link = &session->pendingHandlers;
    while (*link != NULL) {
        PushPublishFunctionHolder *entry = *link;
        if (entry->functionId == functionId) {
            *link = entry->next;
            entry->next = NULL;
            return entry;
        }
        link = &entry->next;
    }
    return NULL;
}

static uint32_t streamIndexOf(const PushPublishSessionZORV *session, const AMFObj *message)
{
    return pushPublishSessionZORVStreamIndexForServerId(session, message != NULL ? message->streamId : 0);
}

/* ---- dispatch ---- */

uint32_t pushPublishMessageHandleSessionFunction(PushPublishSessionZORV *session,
                                                 const PushPublishMessageHolder *holder, AMFDataList *list)
{
    if (session == NULL) {
        return 0;
    }
    return pushPublishMessageReceiveFunction(session, holder != NULL ? holder->messageObj : NULL, list);
}

uint32_t pushPublishMessageReceiveFunction(PushPublishSessionZORV *session, AMFObj *message, AMFDataList *list)
{
    if (session == NULL || amfDataListGetCount(list) < 2) {
        return 0;
    }
    /* The name picks the handler: one cut by a NUL byte matches none. */
    const char *name = NULL;
    wholeText(amfDataListGetChild(list, 0), &name);
    /* Ids the server sends back are ours, so anything but a whole u32 matches
     * nothing; 0 is carried by no pending entry. */
    uint32_t functionId = 0;
    double idNumber = 0.0;
    if (amfDataListGetNumber(list, 1, &idNumber) == 0 && !numberToU32(idNumber, &functionId)) {
        functionId = 0;
    }
    if (name == NULL) {
        return 0;
    }

    if (strcmp(name, "_result") == 0) {
        ZORVLogMessage(ZORV_LOG_FLOW, "Function call SUCCESS result received with the following properties:");
        logListText(list);
        return pushPublishMessageReceiveHandleResult(session, message, list, functionId, 0);
    }
    if (strcmp(name, "_error") == 0) {
        ZORVLogMessage(ZORV_LOG_ERROR, "Function call FAILURE result received with the following properties:");
        logListText(list);
        return pushPublishMessageReceiveHandleResult(session, message, list, functionId, 1);
    }

    ZORVLogMessage(ZORV_LOG_FLOW, "Function call request received: %s() wth the following parameters:", name);
    logListText(list);
    const uint32_t streamIndex = streamIndexOf(session, message);
    /* Only the entries registered before the call: a handler that registers more
     * cannot make the walk endless. Entries are never removed while a session
     * lives, so the links stay valid. */
    uint32_t count = 0;
    for (const PushPublishFunctionHolder *e = session->functionHandlers; e != NULL; e = e->next) {
        ++count;
    }
    uint32_t result = 0;
    PushPublishFunctionHolder *entry = session->functionHandlers;
    for (uint32_t i = 0; i < count && entry != NULL; ++i, entry = entry->next) {
        if (entry->handler == NULL || entry->name == NULL) {
            continue;
        }
        if (strcmp(entry->name, name) != 0 && strcmp(entry->name, "onCall") != 0) {
            continue;
        }
        ZORVLogMessage(ZORV_LOG_FLOW, "Invoking registered function handler %s() for function %s()", entry->name, name);
        result = entry->handler(session, message, list, streamIndex, functionId, 0, entry->ctx, entry->extra);
    }
    return result;
}

uint32_t pushPublishMessageReceiveHandleResult(PushPublishSessionZORV *session, AMFObj *message, AMFDataList *list,
                                               uint32_t functionId, uint8_t isError)
{
    if (session == NULL) {
        return 0;
    }
    PushPublishFunctionHolder *entry = takePending(session, functionId);
    if (entry == NULL) {
        pushPublishSetSessionError(session, SESSIONERROR_NO_RESULT_HANDLER,
                                   "A function response handler was not found for a function result "
                                   "received with the function id: %d",
                                   (int)functionId);
        return 0;
    }
    uint32_t result = 0;
    if (entry->handler != NULL) {
        const uint32_t streamIndex = streamIndexOf(session, message);
        ZORVLogMessage(ZORV_LOG_FLOW, "Invoking the function response handler for function id %d", (int)functionId);
        result = entry->handler(session, message, list, streamIndex, functionId, isError, entry->ctx, entry->extra);
    }
    pushPublishSessionFunctionHolderDestroy(entry);
    return result;
}

/* ---- connect result ---- */

/* The login answer in the query part of a rejection's description
 * ("...?reason=needauth&salt=...&challenge=...&opaque=..."). Stores salt,
 * challenge and opaque; sets the state (and error) for a "reason" of "needauth" or
 * "authfailed" and returns 1 then, else 0. */
static int takeLoginAnswer(PushPublishSessionZORV *session, const char *description, const char *shownDescription)
{
    const char *query = strchr(description, '?');
    char *pairs = strdup(query + 1);
    if (pairs == NULL) {
        return 0;
    }
    int matched = 0;
    char *next = pairs;
    while (next != NULL) {
        char *pair = next;
        char *amp = strchr(pair, '&');
        if (amp != NULL) {
            *amp = '\0';
            next = amp + 1;
        } else {
            next = NULL;
        }
        char *equals = strchr(pair, '=');
        if (equals == NULL) {
            continue;
        }
        *equals = '\0';
        const char *key = pair;
        const char *value = equals + 1;
        /* Keys are matched on their leading letters. */
        if (strncmp(key, "reason", 6) == 0) {
            if (strcmp(value, "authfailed") == 0) {
                pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_AUTH_AUTHFAILED);
                setServerError(session, SESSIONERROR_AUTH_FAILED, shownDescription,
                               "Invalid authentication credentials");
                matched = 1;
            } else if (strcmp(value, "needauth") == 0) {
                pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_AUTH_NEEDAUTH);
                matched = 1;
            }
        } else if (strncmp(key, "salt", 4) == 0) {
            pushPublishSessionZORVSetAuthSalt(session, value);
        } else if (strncmp(key, "challenge", 9) == 0) {
            pushPublishSessionZORVSetAuthChallenge(session, value);
        } else if (strncmp(key, "opaque", 6) == 0) {
            pushPublishSessionZORVSetAuthOpaque(session, value);
        }
    }
    free(pairs);
    return matched;
}

/* A stream command that could not be queued leaves its stream waiting for an
 * answer that never comes: the session is failed instead. */
static void reportStreamCommand(PushPublishSessionZORV *session, uint32_t failed)
{
    if (failed != 0) {
        pushPublishSetSessionError(session, SESSIONERROR_ALLOCATION, "Stream command message allocation failed.");
    }
}

static void sendStreamCommands(PushPublishSessionZORV *session)
{
    for (uint32_t i = 0; i < session->streamCount; ++i) {
        const PushPublishStream *stream = &session->streams[i];
        uint32_t failed = 0;
        if (session->direction == PushPublishDirectionPlay) {
            if (stream->sendFCSubscribe) {
                failed |= pushPublishMessageSendFCSubscribe(session, i);
            }
        } else {
            if (stream->sendReleaseStream) {
                failed |= pushPublishMessageSendReleaseStream(session, i);
            }
            if (stream->sendFCPublish) {
                failed |= pushPublishMessageSendFCPublish(session, i);
            }
            if (stream->sendFCAnnounce) {
                failed |= pushPublishMessageSendFCAnnounce(session, i);
            }
        }
        failed |= pushPublishMessageSendCreateStream(session, i);
        reportStreamCommand(session, failed);
    }
}

uint32_t pushPublishMessageReceiveHandleResultConnect(PushPublishSessionZORV *session, AMFObj *message,
                                                      AMFDataList *values, uint32_t streamIndex, uint32_t functionId,
                                                      uint8_t isError, void *ctx, uint64_t extra)
{
    if (session == NULL) {
        return 0;
    }
    const char *code = NULL;
    const char *description = NULL;
    AMFDataObj *info = infoObject(values, &code, &description);
    if (info == NULL || code == NULL) {
        setServerError(session, SESSIONERROR_CONNECT_FAILED, description, "Unknown connection error");
        return 0;
    }
    ZORVLogMessage(ZORV_LOG_FLOW, "pushPublishMessageReceiveHandleResultConnect: code:%s", code);

    if (!isError) {
        if (strcmp(code, "NetConnection.Connect.Success") != 0) {
            setServerError(session, SESSIONERROR_CONNECT_FAILED, description, "Unknown connection error");
            return 0;
        }
        pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECTED);
        sendStreamCommands(session);
        return 0;
    }
    if (strcmp(code, "NetConnection.Connect.Rejected") != 0) {
        setServerError(session, SESSIONERROR_CONNECT_FAILED, description, "Unknown connection error");
        return 0;
    }

    /* A rejection. A redirect wins over whatever the description says. */
    AMFDataObj *ex = NULL;
    const char *redirect = NULL;
    WireText redirectText = WireTextNone;
    if (amfDataObjGetObj(info, "ex", &ex) == 0) {
        redirectText = objText(ex, "redirect", &redirect);
    }
    if (redirectText == WireTextWhole) {
        ZORVLogMessage(ZORV_LOG_FLOW, "Redirecting connection attempt to %s", redirect);
        pushPublishSessionZORVSetRedirectURL(session, redirect);
        pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_REDIRECT);
        return 0;
    }
    if (redirectText == WireTextCut) {
        /* Cut at its NUL it would name a target the server did not name. */
        ZORVLogMessage(ZORV_LOG_FLOW, "Redirect address holds a NUL byte: the connection is rejected");
        pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_REJECTED);
        setServerError(session, SESSIONERROR_CONNECT_REJECTED, NULL, "Cnnection attempt rejected");
        return 0;
    }

    const char *query = description != NULL ? strchr(description, '?') : NULL;
    char *shown = NULL;
    if (query == NULL) {
        if (description != NULL && strstr(description, "AccessManager.Reject") != NULL) {
            ZORVLogMessage(ZORV_LOG_FLOW, "Authentication required to connect");
            pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_AUTH_AUTHREQ);
            return 0;
        }
    } else {
        /* The description kept with the error ends before the second pair of the
         * query: the text up to the first "&" after the "?". The login values
         * after it do not go into errors and logs. */
        shown = strdup(description);
        if (shown != NULL) {
            char *amp = strchr(shown + (query - description), '&');
            if (amp != NULL) {
                *amp = '\0';
            }
        }
        if (takeLoginAnswer(session, description, shown)) {
            free(shown);
            return 0;
        }
    }
    pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_CONNECT_REJECTED);
    setServerError(session, SESSIONERROR_CONNECT_REJECTED, query != NULL ? shown : description,
                   "Cnnection attempt rejected");
    free(shown);
    return 0;
}

/* ---- createStream result ---- */

uint32_t pushPublishMessageReceiveHandleResultCreateStream(PushPublishSessionZORV *session, AMFObj *message,
                                                           AMFDataList *values, uint32_t streamIndex,
                                                           uint32_t functionId, uint8_t isError, void *ctx,
                                                           uint64_t extra)
{
    if (session == NULL) {
        return 0;
    }
    ZORVLogMessage(ZORV_LOG_FLOW, "pushPublishMessageReceiveHandleResultCreateStream: isError: %d", (int)isError);
    double number = 0.0;
    if (amfDataListGetNumber(values, 3, &number) != 0) {
        number = 0.0;
    }
    /* A stream id goes into 4 header bytes, and 0 means "none yet". */
    uint32_t serverId = 0;
    if (isError || !numberToU32(number, &serverId) || serverId == 0) {
        pushPublishSetSessionError(session, SESSIONERROR_STREAM_CREATE, "Stream creation failed for stream id: %d",
                                   numberForText(number));
        return 0;
    }
    /* Results come back in the order the createStream commands went out. */
    for (uint32_t i = 0; i < session->streamCount; ++i) {
        PushPublishStream *stream = &session->streams[i];
        if (stream->serverStreamId != 0) {
            continue;
        }
        stream->serverStreamId = serverId;
        if (session->direction == PushPublishDirectionPlay) {
            reportStreamCommand(session, pushPublishMessageSendPlay(session, i));
        } else {
            reportStreamCommand(session, pushPublishMessageSendPublish(session, i));
        }
        return 0;
    }
    pushPublishSetSessionError(session, SESSIONERROR_STREAM_NOT_FOUND, "Cannot find a source stream with the id: %d",
                               (int)serverId);
    return 0;
}

uint32_t pushPublishMessageReceiveHandleResultStreamPublish(PushPublishSessionZORV *session, AMFObj *message,
                                                            AMFDataList *values, uint32_t streamIndex,
                                                            uint32_t functionId, uint8_t isError, void *ctx,
                                                            uint64_t extra)
{
    ZORVLogMessage(ZORV_LOG_FLOW, "pushPublishMessageReceiveHandleResultStreamPublish: %d", (int)streamIndex);
    return 0;
}

uint32_t pushPublishMessageReceiveHandleResultStreamPlay(PushPublishSessionZORV *session, AMFObj *message,
                                                         AMFDataList *values, uint32_t streamIndex, uint32_t functionId,
                                                         uint8_t isError, void *ctx, uint64_t extra)
{
    ZORVLogMessage(ZORV_LOG_FLOW, "pushPublishMessageReceiveHandleResultStreamPlay: %d", (int)streamIndex);
    return 0;
}

uint32_t pushPublishMessageReceiveHandleCallbackGeneral(PushPublishSessionZORV *session, AMFObj *message,
                                                        AMFDataList *values, uint32_t streamIndex, uint32_t functionId,
                                                        uint8_t isError, void *ctx, uint64_t extra)
{
    return 0;
}

/* ---- onStatus ---- */

uint32_t pushPublishMessageReceiveHandleCallbackStream(PushPublishSessionZORV *session, AMFObj *message,
                                                       AMFDataList *values, uint32_t streamIndex, uint32_t functionId,
                                                       uint8_t isError, void *ctx, uint64_t extra)
{
    if (session == NULL) {
        return 0;
    }
    const char *code = NULL;
    const char *description = NULL;
    if (infoObject(values, &code, &description) == NULL || code == NULL) {
        return 0;
    }
    /* A stream index that matches no stream (PUSH_PUBLISH_NO_STREAM) is ignored by
     * the state setter; the session effects apply all the same. */
    if (strcmp(code, "NetStream.Publish.Start") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_PUBLISH);
    } else if (strcmp(code, "NetStream.Unpublish.Success") == 0 ||
               strcmp(code, "NetStream.Play.UnpublishNotify") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_UNPUBLISH);
    } else if (strcmp(code, "NetStream.Play.Start") == 0 || strcmp(code, "NetStream.Play.Transition") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_PLAY);
    } else if (strcmp(code, "NetStream.Play.Stop") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_PLAYSTOP);
    } else if (strcmp(code, "NetStream.Play.StreamNotFound") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_PLAYFAILED);
        setServerError(session, SESSIONERROR_STREAM_NOT_FOUND, description,
                       "Could not find source stream (NetStream.Play.StreamNotFound)");
    } else if (strcmp(code, "NetStream.Play.Failed") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_PLAYFAILED);
        setServerError(session, SESSIONERROR_STREAMFAILURE, description,
                       "Could not play stream (NetStream.Play.Failed)");
    } else if (strcmp(code, "NetStream.Publish.Denied") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_UNDEFINED);
        pushPublishSessionZORVSetSessionState(session, SESSIONSTATE_PUBLISH_DENIED);
        setServerError(session, SESSIONERROR_STREAM_CREATE, description,
                       "Could not publish stream (NetStream.Publish.Failed)");
    } else if (strcmp(code, "NetStream.Connect.Failed") == 0 || strcmp(code, "NetStream.Publish.BadName") == 0 ||
               strcmp(code, "NetStream.Publish.Rejected") == 0) {
        pushPublishSessionZORVStreamSetState(session, streamIndex, STREAMSTATE_UNDEFINED);
        setServerError(session, SESSIONERROR_STREAMFAILURE, description, code);
    } else if (strcmp(code, "NetStream.Record.NoAccess") == 0 || strcmp(code, "NetStream.Record.Failed") == 0) {
        setServerError(session, SESSIONERROR_STREAMFAILURE, description, code);
    }
    return 0;
}

/* ---- ping answers ---- */

/* [Null, id, Null, Null, {pingId, timeSent, timeReceived, responseTime}]; *failed
 * is 1 when a value could not be made (the list then lacks it). */
static AMFDataList *pingAnswer(uint32_t pingId, double timeSent, double timeReceived, int *failed)
{
    AMFDataList *list = amfDataListNew();
    AMFDataObj *times = amfDataObjNew();
    *failed = list == NULL || times == NULL;
    AMFData *values[4] = {
        (AMFData *)amfDataItemNewNull(),
        (AMFData *)amfDataItemNewNumber((double)pingId),
        (AMFData *)amfDataItemNewNull(),
        (AMFData *)amfDataItemNewNull(),
    };
    for (int i = 0; i < 4; ++i) {
        if (values[i] == NULL || amfDataListAddChild(list, values[i]) != 0) {
            *failed = 1;
            amfDataItemDestroy((AMFDataItem *)values[i]);
        }
    }
    const struct {
        const char *key;
        double value;
    } entries[4] = {
        {"pingId", (double)pingId},
        {"timeSent", timeSent},
        {"timeReceived", timeReceived},
        {"responseTime", timeReceived - timeSent},
    };
    for (int i = 0; i < 4 && times != NULL; ++i) {
        AMFDataItem *number = amfDataItemNewNumber(entries[i].value);
        if (number == NULL || amfDataObjPutChild(times, entries[i].key, (AMFData *)number) != 0) {
            *failed = 1;
            amfDataItemDestroy(number);
        }
    }
    if (times != NULL && amfDataListAddChild(list, (AMFData *)times) != 0) {
        *failed = 1;
        amfDataObjDestroy(times);
    }
    return list;
}

uint32_t pushPublishMessageReceiveHandlePingResponse(PushPublishSessionZORV *session, uint32_t pingId)
{
    if (session == NULL) {
        return 0;
    }
    ZORVLogMessage(ZORV_LOG_FLOW, "Received response for ping id %d", (int)pingId);
    PushPublishFunctionHolder *entry = takePending(session, pingId);
    if (entry == NULL) {
        return 0;
    }
    uint32_t result = 0;
    if (entry->handler != NULL) {
        ZORVLogMessage(ZORV_LOG_FLOW, "Invoking callback for ping id %d", (int)pingId);
        const int64_t now = systemUtilsCurrentTimeMillis();
        int failed = 0;
        AMFDataList *list = pingAnswer(pingId, (double)entry->extra, (double)now, &failed);
        ZORVLogMessage(ZORV_LOG_FLOW, "Ping id %d response time was %d. Invoking the response callback now",
                       (int)pingId, clampToInt(now - (int64_t)entry->extra));
        result = entry->handler(session, NULL, list, PUSH_PUBLISH_NO_STREAM, pingId, failed ? 1 : 0, entry->ctx,
                                entry->extra);
        amfDataListDestroy(list);
    }
    pushPublishSessionFunctionHolderDestroy(entry);
    return result;
}
