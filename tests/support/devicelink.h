// A fixture for end-to-end tests whose device goes away and comes back
// while the bridge runs: a fake device on a pseudo-terminal behind a
// symbolic link, as udev's by-id links point at an adapter's node.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge.h"
#include "support/device.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace testsupport {

class DeviceLinkTest : public TempDirTest {
 protected:
  void SetUp() override {
    link = dir.Join("device");
    ASSERT_NO_FATAL_FAILURE(Plug());
  }

  // Plug makes a new device terminal that answers as answer does and points
  // the link at it.
  void Plug(FakeDevice::Answer answer = AnswerProbeAndEcho) {
    device.reset();
    pty = std::make_unique<Pty>();
    ASSERT_TRUE(pty->Ok());
    device = std::make_unique<FakeDevice>(pty->Master(), std::move(answer));
    ASSERT_NO_FATAL_FAILURE(LinkToPty());
  }

  // LinkToPty points the link at the current terminal, in one step.
  void LinkToPty() {
    const std::string tmp = link + ".new";
    ASSERT_EQ(symlink(pty->Path().c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
  }

  // Unplug hangs the line up and removes the link.
  void Unplug() {
    device.reset();
    pty.reset();
    ASSERT_EQ(unlink(link.c_str()), 0);
  }

  // Run starts the bridge on the link, with runAs and the [AMBE] lines
  // ambe, and waits for its banner.
  void Run(std::vector<std::string> runAs = {}, const std::string& ambe = "") {
    bridge = Bridge::Start(dir, {.serialPort = link, .runAs = runAs, .ambe = ambe});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->WaitReady()) << bridge->Process().Stdout() << bridge->Process().Stderr();
  }

  bool WaitForLog(const std::string& text) {
    return bridge->Process().WaitForOutput(Stream::Stderr, text, std::chrono::seconds(kBound));
  }

  std::string link;
  std::unique_ptr<Pty> pty;
  std::unique_ptr<FakeDevice> device;
  std::unique_ptr<Bridge> bridge;
};

}  // namespace testsupport
