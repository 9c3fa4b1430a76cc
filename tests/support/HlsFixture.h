#pragma once

// A test fixture for the HLS player: a 3 s HLS stream written by ffmpeg once
// per suite into a folder of its own, and for each test a loopback HTTP server
// (server_) serving it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/HlsTestServer.h"

namespace zorva::testsupport {

class HlsServedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() / ("zorva-hls-" + std::to_string(::getpid()));
    made_ = makeHlsFolder(folder_.string(), 3);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
  void SetUp() override {
    ASSERT_TRUE(made_) << "ffmpeg could not make the HLS stream";
    server_ = std::make_unique<HlsTestServer>(folder_.string());
    ASSERT_TRUE(server_->start());
  }

  static inline std::filesystem::path folder_;
  static inline bool made_ = false;
  std::unique_ptr<HlsTestServer> server_;
};

}  // namespace zorva::testsupport
