/*
 * Decodes AAC access units into interleaved 16-bit PCM through a platform audio converter and
 * hands each unit's PCM to a weakly held delegate. The first convertAACSample (or canConvert)
 * prepares the formats. The converter itself is made lazily: the default one first, unless
 * software is forced, then a software one. When a file name is set, preparation starts a CAF
 * header in memory and each unit's PCM is appended to a buffer. stopConverting writes the whole
 * file to the caches directory and drops the converter, so the next sample prepares again.
 */
#include "playback/AACToPCMConverter.h"

#include <unistd.h>

#include <zorva/platform/Directories.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "zorva/foundation/ZORVLogger.h"

namespace zorva {

using namespace platform;

namespace {

// The output buffer handed to the converter is kChunkBytes long, and each call asks for at most
// kChunkFrames packets. For one 16-bit channel, 128 frames of 2 bytes fill exactly 256 bytes.
constexpr uint32_t kChunkBytes = 256;
constexpr uint32_t kChunkFrames = 128;

// One access unit handed to the converter, once.
struct InputRecord {
  uint32_t channels = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  AudioStreamPacketDescription packet;
};

// Converter input callback. It gives the whole access unit on the first call as one packet, then
// zeroes size. The next call reports zero packets and returns 1, which the conversion loop reads
// as the end of this unit's input.
OSStatus inInputDataProc(AudioConverter*, uint32_t* ioNumberDataPackets, AudioBufferList* ioData,
                         AudioStreamPacketDescription** outDataPacketDescription, void* inUserData) {
  auto* record = static_cast<InputRecord*>(inUserData);
  if (record->size == 0) {
    *ioNumberDataPackets = 0;
    return 1;
  }
  ioData->buffers.assign(1, AudioBuffer{record->channels, record->size, const_cast<uint8_t*>(record->data)});
  if (outDataPacketDescription) {
    // The packet description is kept in the record, so the pointer handed back stays valid after
    // the callback returns.
    record->packet = AudioStreamPacketDescription{0, 0, record->size};
    *outDataPacketDescription = &record->packet;
  }
  record->size = 0;
  return 0;
}

// A channel count and a rate the AAC decoder can take.
bool acceptableAAC(const AudioStreamBasicDescription& aac) {
  if (aac.formatID != kAudioFormatMPEG4AAC) return false;
  if (aac.channelsPerFrame < 1 || aac.channelsPerFrame > 8) return false;
  // Filled in on a copy, so the caller's description is left as given.
  AudioStreamBasicDescription check = aac;
  return audioFormatFillInfo(check) == kAudioNoErr;
}

// Writes the low `bytes` bytes of value, most significant first: appendBE(out, 32, 8) appends
// seven zero bytes and then 0x20.
void appendBE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

PCMConverterDelegate::~PCMConverterDelegate() = default;

AACToPCMConverter::AACToPCMConverter(double sampleRate) : sampleRate_(sampleRate) {}

AACToPCMConverter::~AACToPCMConverter() { audioConverter_.reset(); }

bool AACToPCMConverter::canConvert(const AudioStreamBasicDescription& aac) {
  if (audioConverter_) return true;
  return prepare(aac);
}

bool AACToPCMConverter::prepare(const AudioStreamBasicDescription& aac) {
  aacASBD_ = aac;
  // The converter is marked prepared even when the format is refused, so convertAACSample does not
  // retry preparation for every sample. audioConverter() keeps returning null because it checks
  // the format again.
  converterPrepared_ = true;
  if (!acceptableAAC(aac)) {
    ZORV_LOG_ERROR("unsupported AAC format: %u channels at %.0f Hz", aac.channelsPerFrame, aac.sampleRate);
    return false;
  }
  pcmASBD_ = interleavedPCM16Format(aac.sampleRate, aac.channelsPerFrame);
  (void)audioFormatFillInfo(pcmASBD_);
  // The file header starts only here because it needs the PCM format just filled in.
  if (!filename_.empty()) prepareForWriting(filename_, pcmASBD_);
  converterBuffer_.assign(kChunkBytes, 0);
  return audioConverter() != nullptr;
}

// Returns the existing converter or makes one: the default converter unless
// forceSoftwareConverter_ is set, else (or on its failure) one built from the software codec
// description. usingSoftwareConverter_ records which was made.
AudioConverter* AACToPCMConverter::audioConverter() {
  if (audioConverter_) return audioConverter_.get();
  if (!acceptableAAC(aacASBD_)) return nullptr;
  ZORV_LOG_VERBOSE("lazy create audioConverter");
  if (!forceSoftwareConverter_ && AudioConverter::create(aacASBD_, pcmASBD_, &audioConverter_) == kAudioNoErr) {
    ZORV_LOG_VERBOSE("Using Audio Converter from AudioConverterNew");
    usingSoftwareConverter_ = false;
    return audioConverter_.get();
  }
  audioConverter_.reset();
  auto description = getAudioClassDescriptionWithType(kAudioFormatLinearPCM, kAppleSoftwareAudioCodecManufacturer);
  if (!description) {
    ZORV_LOG_ERROR("getAudioClassDescriptionWithType failed");
    return nullptr;
  }
  const OSStatus status =
      AudioConverter::createSpecific(aacASBD_, pcmASBD_, std::span(&*description, 1), &audioConverter_);
  if (status != kAudioNoErr) {
    audioConverter_.reset();
    ZORV_LOG_ERROR("AudioConverterNewSpecific failed status:%d", static_cast<int>(status));
    return nullptr;
  }
  ZORV_LOG_VERBOSE("Using software Audio Converter from AudioConverterNewSpecific");
  usingSoftwareConverter_ = true;
  return audioConverter_.get();
}

void AACToPCMConverter::stopConverting() {
  converterRunning_ = false;
  audioConverter_.reset();
  // Finishing the file here is what writes it to disk. Clearing converterPrepared_ makes the next
  // convertAACSample prepare again with that sample's format.
  if (!fileURL_.empty()) finishWritting();
  converterPrepared_ = false;
  converterBuffer_.clear();
  converterBuffer_.shrink_to_fit();
}

void AACToPCMConverter::convertAACSample(const AudioStreamBasicDescription& aac, const uint8_t* data, uint32_t size,
                                         MediaTime time) {
  if (data == nullptr) {
    ZORV_LOG_VERBOSE("start when data is nil");
    return;
  }
  if (!converterPrepared_) {
    ZORV_LOG_VERBOSE("prepare");
    prepare(aac);
  }
  AudioConverter* converter = audioConverter();
  if (converter == nullptr) return;
  // Restores the chunk buffer if stopConverting released it.
  if (converterBuffer_.size() < kChunkBytes) converterBuffer_.assign(kChunkBytes, 0);

  InputRecord record{aacASBD_.channelsPerFrame, size, data, {}};
  std::vector<uint8_t> pcm;
  // Each pass decodes up to one chunk. The loop ends on a status other than 0 or 1, on 1 once the
  // input callback has run dry, or on a pass that yields no packets. PCM from all passes is
  // gathered, so the delegate gets one call per access unit, stamped with the unit's time.
  for (;;) {
    AudioBufferList out;
    out.buffers.assign(1, AudioBuffer{aac.channelsPerFrame, kChunkBytes, converterBuffer_.data()});
    uint32_t packets = kChunkFrames;
    AudioStreamPacketDescription description;
    const OSStatus result = converter->fillComplexBuffer(inInputDataProc, &record, &packets, &out, &description);
    if (result != 0 && result != 1) {
      ZORV_LOG_VERBOSE("Error decoding audio stream: %d\n", static_cast<int>(result));
      break;
    }
    if (packets > 0) {
      // Capped at the buffer length so the copy never reads past converterBuffer_.
      const uint32_t bytes = std::min(out.buffers[0].dataByteSize, kChunkBytes);
      pcm.insert(pcm.end(), converterBuffer_.data(), converterBuffer_.data() + bytes);
    }
    if (result == 1) break;
    if (packets == 0) break;  // nothing more will come out of this unit
  }
  if (pcm.empty()) return;
  if (auto d = delegate_.lock()) {
    d->didConvertFrames(pcm.data(), static_cast<uint32_t>(pcm.size()), pcmASBD_.sampleRate, time);
  }
  if (!fileURL_.empty()) writeData(pcm.data(), pcm.size());
}

std::optional<AudioClassDescription> AACToPCMConverter::getAudioClassDescriptionWithType(uint32_t type,
                                                                                         uint32_t manufacturer) {
  // Lists the encoders of the given type and takes the first whose subtype and manufacturer both
  // match.
  std::vector<AudioClassDescription> encoders;
  if (audioFormatEncoders(type, &encoders) != kAudioNoErr) return std::nullopt;
  for (const auto& e : encoders) {
    if (e.componentSubType == type && e.componentManufacturer == manufacturer) return e;
  }
  return std::nullopt;
}

std::string AACToPCMConverter::pathForFile(const std::string& name) {
  const std::string dir = platform::cachesDirectory();
  if (dir.empty()) return {};
  // Only a plain file name: the folder is ours.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  std::string path = dir + "/" + name;
  // Removes any file already at the path, so it holds nothing until finishWritting renames the new
  // file onto it.
  std::remove(path.c_str());
  return path;
}

bool AACToPCMConverter::prepareForWriting(const std::string& name, const AudioStreamBasicDescription& asbd) {
  fileURL_ = pathForFile(name);
  fileData_.clear();
  audioData_.clear();
  writing_ = !fileURL_.empty();
  if (!writing_) return false;
  ZORV_LOG_VERBOSE("audio file path: %s", fileURL_.c_str());
  // CAF header: "caff", version 1, flags 0, then the "desc" chunk with size 32. That chunk holds
  // the sample rate's 8 double bits, then format ID, format flags, bytes per packet, frames per
  // packet, channels and bits per channel at 4 bytes each (8 + 6 × 4 = 32).
  fileData_.insert(fileData_.end(), {'c', 'a', 'f', 'f'});
  appendBE(fileData_, 1, 2);
  appendBE(fileData_, 0, 2);
  fileData_.insert(fileData_.end(), {'d', 'e', 's', 'c'});
  appendBE(fileData_, 32, 8);
  uint64_t rateBits = 0;
  std::memcpy(&rateBits, &asbd.sampleRate, 8);
  appendBE(fileData_, rateBits, 8);
  appendBE(fileData_, asbd.formatID, 4);
  // CAF's own flag for little-endian integers (bit 1), not the platform's flags.
  appendBE(fileData_, 2, 4);
  appendBE(fileData_, asbd.bytesPerPacket, 4);
  appendBE(fileData_, asbd.framesPerPacket, 4);
  appendBE(fileData_, asbd.channelsPerFrame, 4);
  appendBE(fileData_, asbd.bitsPerChannel, 4);
  return true;
}

void AACToPCMConverter::writeData(const uint8_t* data, size_t size) {
  // PCM stays in memory until finishWritting; nothing reaches disk before then.
  if (writing_) audioData_.insert(audioData_.end(), data, data + size);
}

void AACToPCMConverter::finishWritting() {
  if (writing_ && !fileURL_.empty()) {
    fileData_.insert(fileData_.end(), {'d', 'a', 't', 'a'});
    // The data chunk's size counts the 4-byte edit count ahead of the audio, so 1000 bytes of PCM
    // give a size of 1004.
    appendBE(fileData_, audioData_.size() + 4, 8);
    appendBE(fileData_, 0, 4);  // edit count
    fileData_.insert(fileData_.end(), audioData_.begin(), audioData_.end());
    // Written to a temporary file and then renamed onto the path, so the path receives the file
    // only once it has been written in full.
    const std::string temp = fileURL_ + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(fileData_.data()), static_cast<std::streamsize>(fileData_.size()));
    }
    std::rename(temp.c_str(), fileURL_.c_str());
  }
  // The buffers are cleared and writing_ is dropped whether or not a file was written.
  fileData_.clear();
  audioData_.clear();
  writing_ = false;
}

}  // namespace zorva
