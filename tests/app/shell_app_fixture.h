// A test fixture with a headless application whose shell is a FakeShell, so a
// test can read what was handed to the desktop.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "app/fake_shell.h"
#include "app/fakes.h"
#include "support/temp_env.h"

namespace zib::test {

struct ShellAppTest : ::testing::Test {
  TempEnv env;
  FakePorts fakes;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  FakeLoop loop;
  AppState app = [&] {
    fakes.shell = shell;
    return new_app(loop.proxy(), fakes.ports());
  }();
};

}  // namespace zib::test
