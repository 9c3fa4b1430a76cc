#pragma once

// AACToPCMConverter: decodes the AAC access units of a played stream into
// 16-bit interleaved PCM for its delegate (the audio-unit player).
//
// One platform converter: the default one first, the software one when the
// default cannot be made (or forceSoftwareConverter is set). One access unit a
// call; the PCM is gathered in 256-byte chunks and delivered once per access
// unit. The AAC format comes from the network: prepare() refuses a format with
// a channel count outside 1 to 8 or a rate AAC does not have, before any
// decoder is opened.
//
// With a file name set before prepare(), the decoded PCM is also collected and
// written as a CAF file into the user's cache folder when converting stops.
//
// Threads: one call at a time (the audio player's feeding side, under its
// lock); the delegate is called within the call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorva/platform/AudioConverter.h>
#include <zorva/platform/AudioTypes.h>
#include <zorva/platform/Export.h>
#include <zorva/platform/MediaTime.h>

namespace zorva {

class ZORVA_EXPORT PCMConverterDelegate {
 public:
  virtual ~PCMConverterDelegate();
  virtual void didConvertFrames(const uint8_t* pcm, uint32_t size, double sampleRate, platform::MediaTime time) = 0;
};

class ZORVA_EXPORT AACToPCMConverter {
 public:
  explicit AACToPCMConverter(double sampleRate);
  ~AACToPCMConverter();
  AACToPCMConverter(const AACToPCMConverter&) = delete;
  AACToPCMConverter& operator=(const AACToPCMConverter&) = delete;

  // True when a converter exists, otherwise prepare() with the description.
  bool canConvert(const platform::AudioStreamBasicDescription& aac);
  // Keeps the format, builds the PCM format and makes the converter. False for
  // a format the decoder cannot take.
  bool prepare(const platform::AudioStreamBasicDescription& aac);
  // The converter, made on first use; null when none can be made.
  platform::AudioConverter* audioConverter();
  void startConverting() { converterRunning_ = true; }
  // Disposes of the converter; the next conversion prepares again.
  void stopConverting();
  // Decodes one access unit; the delegate gets its PCM (when there is any).
  void convertAACSample(const platform::AudioStreamBasicDescription& aac, const uint8_t* data, uint32_t size,
                        platform::MediaTime time);

  const platform::AudioStreamBasicDescription* outputDescription() const { return &pcmASBD_; }
  // The first class description of the format's encoders from the manufacturer.
  static std::optional<platform::AudioClassDescription> getAudioClassDescriptionWithType(uint32_t type,
                                                                                         uint32_t manufacturer);

  void setDelegate(std::weak_ptr<PCMConverterDelegate> delegate) { delegate_ = std::move(delegate); }
  bool converterRunning() const { return converterRunning_; }
  bool converterPrepared() const { return converterPrepared_; }
  bool forceSoftwareConverter() const { return forceSoftwareConverter_; }
  void setForceSoftwareConverter(bool v) { forceSoftwareConverter_ = v; }
  bool usingSoftwareConverter() const { return usingSoftwareConverter_; }
  double sampleRate() const { return sampleRate_; }
  const std::string& filename() const { return filename_; }
  void setFilename(std::string name) { filename_ = std::move(name); }
  // Where the debug file goes (empty until prepared with a file name).
  const std::string& fileURL() const { return fileURL_; }

 private:
  // Debug CAF file.
  static std::string pathForFile(const std::string& name);
  bool prepareForWriting(const std::string& name, const platform::AudioStreamBasicDescription& asbd);
  void writeData(const uint8_t* data, size_t size);
  void finishWritting();

  bool converterRunning_ = false;
  bool converterPrepared_ = false;
  bool forceSoftwareConverter_ = false;
  bool usingSoftwareConverter_ = false;
  std::weak_ptr<PCMConverterDelegate> delegate_;
  std::string fileURL_;
  std::vector<uint8_t> fileData_;
  std::vector<uint8_t> audioData_;
  bool writing_ = false;
  platform::AudioConverterRef audioConverter_;
  double sampleRate_ = 0;
  std::vector<uint8_t> converterBuffer_;
  std::string filename_;
  platform::AudioStreamBasicDescription pcmASBD_;
  platform::AudioStreamBasicDescription aacASBD_;
};

}  // namespace zorva
