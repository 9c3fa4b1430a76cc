// The protocols' destructors are defined here, once, so that their type
// information lives in the library and casts to them work across the shared
// library's boundary.

#include "zorva/foundation/VideoFrameDelegate.h"
#include "zorva/foundation/ZORVBroadcastComponent.h"
#include "zorva/foundation/ZORVDataSink.h"
#include "zorva/foundation/ZORVEncoder.h"
#include "zorva/foundation/ZORVSinks.h"
#include "zorva/foundation/ZORVStatusCallbacks.h"

namespace zorva {

// The headers must declare each of these destructors without a body; a body there would make the
// definition here a redefinition and fail to compile.
VideoFrameDelegate::~VideoFrameDelegate() = default;

ZORVMediaSink::~ZORVMediaSink() = default;
// Each nested callback type is a polymorphic class of its own, so each needs its own line here.
// The enclosing interface's destructor does not anchor the nested ones.
ZORVMediaSink::VideoFrameWasEncoded::~VideoFrameWasEncoded() = default;
ZORVMediaSink::VideoBitrateDidChange::~VideoBitrateDidChange() = default;
ZORVMediaSink::AudioFrameWasEncoded::~AudioFrameWasEncoded() = default;
ZORVMediaSink::AudioSampleWasEncoded::~AudioSampleWasEncoded() = default;

ZORVVideoSink::~ZORVVideoSink() = default;
ZORVVideoSink::VideoCaptureInterruptionStarted::~VideoCaptureInterruptionStarted() = default;
ZORVVideoSink::VideoCaptureInterruptionEnded::~VideoCaptureInterruptionEnded() = default;
ZORVVideoSink::VideoCaptureUsingQueue::~VideoCaptureUsingQueue() = default;

ZORVAudioSink::~ZORVAudioSink() = default;
ZORVAudioSink::AudioFrameWasCaptured::~AudioFrameWasCaptured() = default;
ZORVAudioSink::AudioPCMFrameWasCaptured::~AudioPCMFrameWasCaptured() = default;
ZORVAudioSink::CanConvertStreamWithDescription::~CanConvertStreamWithDescription() = default;
ZORVAudioSink::AudioLevelDidChange::~AudioLevelDidChange() = default;

// A new interface or nested callback type added to these headers needs a matching line here, or
// its type information is emitted separately wherever the header is used.
ZORVSink::~ZORVSink() = default;
ZORVVideoSinkInternal::~ZORVVideoSinkInternal() = default;
ZORVAudioSinkInternal::~ZORVAudioSinkInternal() = default;

ZORVBroadcastComponent::~ZORVBroadcastComponent() = default;
ZORVBroadcastComponent::SinkRegistration::~SinkRegistration() = default;
ZORVBroadcastComponent::BroadcasterRegistration::~BroadcasterRegistration() = default;

ZORVEncoder::~ZORVEncoder() = default;
ZORVEncoder::SinkRegistration::~SinkRegistration() = default;

ZORVBroadcastStatusCallback::~ZORVBroadcastStatusCallback() = default;
ZORVBroadcastStatusCallback::OnZORVEvent::~OnZORVEvent() = default;
ZORVPlayerStatusCallback::~ZORVPlayerStatusCallback() = default;
ZORVPlayerStatusCallback::OnZORVEvent::~OnZORVEvent() = default;

ZORVDataSink::~ZORVDataSink() = default;

}  // namespace zorva
