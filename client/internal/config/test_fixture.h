// A private data directory, home directory, machine GUID and credential
// store for each test.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/temp_dir.h"
#include "client/internal/config/keystore_internal.h"
#include "platform/credman/credman.h"

namespace qmesh::config {

// Succeeds with a registry listing whose lines end in CRLF and where the value sits on an indented
// line of its own, so the reader has to pick the GUID out of the surrounding text.
inline platform::exec::Outcome RegAnswer(const std::string& guid) {
  platform::exec::Outcome o;
  o.exit_code = 0;
  o.output = "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    " + guid +
             "\r\n\r\n";
  return o;
}

inline platform::exec::Outcome RegFailure() {
  platform::exec::Outcome o;
  o.exit_code = 1;
  o.error = Error("exit status 1");
  return o;
}

// Masks off the file-type bits, leaving the permission bits. If stat fails, the expectation is
// recorded and the zeroed struct makes the result 0.
inline mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty root the paths below would become "/home" and "/pd" at the top of the real
    // file system.
    ASSERT_FALSE(root_.empty());
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/pd");
    programdata_ = std::make_unique<base::ScopedEnv>("PROGRAMDATA", root_ + "/pd");
    home_ = std::make_unique<base::ScopedEnv>("HOME", root_ + "/home");
  }
  void TearDown() override {
    home_.reset();
    programdata_.reset();
  }
  // What the code under test is handed: a machine identity that SetGuid and
  // SetRegFailing change from then on, and a credential store of its own.
  const Keystore& Keys() const { return keys_; }
  const std::string& CredentialStore() const { return keys_.legacy_credentials; }
  void SetGuid(const std::string& guid) {
    std::lock_guard lk(guid_mu_);
    guid_ = guid;
    reg_failing_ = false;
  }
  void SetRegFailing() {
    std::lock_guard lk(guid_mu_);
    reg_failing_ = true;
  }
  // Members are initialised in declaration order: root_ needs tmp_, and keys_ needs both
  // guid_query_ and root_. Moving one of them up would read an object not yet built.
  base::TempDir tmp_{"qmesh-config-test"};
  const std::string root_ = tmp_.path();
  std::unique_ptr<base::ScopedEnv> programdata_, home_;
  mutable std::mutex guid_mu_;
  std::string guid_ = "8f1c1a2e-5b7d-4c3e-9a1b-2c3d4e5f6a7b";
  bool reg_failing_ = false;
  // Reads the GUID and the failure switch under the lock at call time, so changes made after keys_
  // is built still take effect.
  const MachineGuidQuery guid_query_ = [this] {
    std::lock_guard lk(guid_mu_);
    return reg_failing_ ? RegFailure() : RegAnswer(guid_);
  };
  const Keystore keys_{guid_query_, root_ + "/credman"};
};

}  // namespace qmesh::config
