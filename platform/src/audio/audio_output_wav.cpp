// The "wav:PATH" output: what the output renders, written to a RIFF/WAVE file
// (16-bit PCM) at the pace of the null device's clock.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_output_backend.h"

namespace zorva::platform::audio_output {

namespace {

constexpr uint32_t kHeaderBytes = 44;
// The RIFF size field counts the file less 8 bytes and holds 32 bits.
constexpr uint64_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - (kHeaderBytes - 8);

void putLe16(uint8_t* at, uint16_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
}

void putLe32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

class WavFile final : public SliceSink {
 public:
  static std::unique_ptr<WavFile> create(const std::string& path, const AudioStreamBasicDescription& format,
                                         std::string* error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (error) *error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
      if (error) *error = path + ": " + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    std::unique_ptr<WavFile> wav(new WavFile(file, format));
    if (!wav->writeHeader()) {
      if (error) *error = path + ": cannot write the header";
      return nullptr;
    }
    return wav;
  }

  ~WavFile() override {
    flush();
    std::fclose(file_);
  }

  void write(const int16_t* samples, uint32_t frames) override {
    if (failed_ || !samples) return;
    uint64_t bytes = uint64_t(frames) * blockAlign_;
    if (dataBytes_ + bytes > kMaxDataBytes) {
      bytes = (kMaxDataBytes - dataBytes_) / blockAlign_ * blockAlign_;  // whole frames up to the limit
      if (bytes == 0) return;
    }
    // Samples go out little-endian, as the format requires, whatever the host.
    const size_t count = size_t(bytes / 2);
    buffer_.resize(size_t(bytes));
    for (size_t i = 0; i < count; ++i) putLe16(&buffer_[2 * i], uint16_t(samples[i]));
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      failed_ = true;  // the file keeps what was written before
      return;
    }
    dataBytes_ += bytes;
    if (!writeSizes()) failed_ = true;
  }

  void flush() override { std::fflush(file_); }

 private:
  WavFile(FILE* file, const AudioStreamBasicDescription& format)
      : file_(file),
        channels_(uint16_t(format.channelsPerFrame)),
        rate_(uint32_t(std::lround(format.sampleRate))),
        blockAlign_(uint16_t(format.channelsPerFrame * 2)) {}

  bool writeHeader() {
    uint8_t h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    putLe32(h + 4, kHeaderBytes - 8);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLe32(h + 16, 16);  // the fmt chunk's size
    putLe16(h + 20, 1);   // PCM
    putLe16(h + 22, channels_);
    putLe32(h + 24, rate_);
    putLe32(h + 28, rate_ * blockAlign_);
    putLe16(h + 32, blockAlign_);
    putLe16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    putLe32(h + 40, 0);
    return std::fwrite(h, 1, sizeof h, file_) == sizeof h;
  }

  // Brings the RIFF and data sizes up to date and returns to the end.
  bool writeSizes() {
    uint8_t v[4];
    putLe32(v, uint32_t(kHeaderBytes - 8 + dataBytes_));
    if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(v, 1, 4, file_) != 4) return false;
    putLe32(v, uint32_t(dataBytes_));
    if (std::fseek(file_, 40, SEEK_SET) != 0 || std::fwrite(v, 1, 4, file_) != 4) return false;
    return std::fseek(file_, 0, SEEK_END) == 0;
  }

  FILE* const file_;
  const uint16_t channels_;
  const uint32_t rate_;
  const uint16_t blockAlign_;
  uint64_t dataBytes_ = 0;
  bool failed_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<Backend> makeWavBackend(const std::string& path, const AudioStreamBasicDescription& format,
                                        std::string* error) {
  if (path.empty()) {
    if (error) *error = "no path for the WAV file";
    return nullptr;
  }
  auto file = WavFile::create(path, format, error);
  if (!file) return nullptr;
  return makeClockedBackend(format, std::move(file));
}

}  // namespace zorva::platform::audio_output
