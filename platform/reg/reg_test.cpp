/*
 * Checks the registry tool by running "reg" as a child process against a machine id file in a
 * temporary directory, comparing its text and exit code. A test writes the id file it needs, or
 * leaves it out, before calling Run. The last test also calls MachineGuid in its own process.
 */
#include "platform/reg/machine_guid.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"
#include "platform/exec/exec.h"

namespace qmesh::platform::reg {
namespace {

class RegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
  }
  exec::Outcome Run(const std::vector<std::string>& args) {
    exec::Options o;
    o.env["QMESH_MACHINE_ID_FILE"] = id_file_;
    return exec::CombinedOutput("reg", args, o);
  }
  base::TempDir dir_{"qmesh-reg-test"};
  // Must stay below dir_: members are built in declaration order and this one reads dir_.
  const std::string id_file_ = dir_ / "machine-id";
};

TEST_F(RegTest, AnswersTheMachineGuidQueryInTheToolsForm) {
  // Upper-case digits and a line end go in; lower case with dashes must come out.
  ASSERT_TRUE(base::WriteFile(id_file_, "3D1219C7C4C5404AA1F6D2A48ADFDA4B\n", 0644));
  auto r = Run({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  ASSERT_TRUE(r.ok()) << r.output;
  EXPECT_EQ(r.output,
            "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
            "    MachineGuid    REG_SZ    3d1219c7-c4c5-404a-a1f6-d2a48adfda4b\r\n\r\n");
  // The tool takes the key and switches in any case.
  EXPECT_TRUE(Run({"QUERY", "hklm\\software\\microsoft\\cryptography", "/V", "machineguid"}).ok());
}

TEST_F(RegTest, OtherQueriesFailAsTheToolDoes) {
  ASSERT_TRUE(base::WriteFile(id_file_, "3d1219c7c4c5404aa1f6d2a48adfda4b", 0644));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "ERROR: Invalid syntax."},
      {{"add", "HKLM\\SOFTWARE\\X"}, "ERROR: Invalid syntax."},
      {{"query", "HKLM\\SOFTWARE\\Other", "/v", "MachineGuid"}, "ERROR: The system was unable to find"},
      {{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "Other"}, "ERROR: The system was unable to find"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    // rfind from position 0 can match only at the start, so this compares a prefix.
    EXPECT_EQ(r.output.rfind(c.err, 0), 0u) << r.output;
  }
}

TEST_F(RegTest, MissingOrMalformedMachineIdIsNotFound) {
  auto missing = Run({"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  EXPECT_EQ(missing.exit_code, 1);
  ASSERT_TRUE(base::WriteFile(id_file_, "not-hex", 0644));
  // MachineGuid runs in this process, which Run's child environment does not reach.
  base::ScopedEnv env("QMESH_MACHINE_ID_FILE", id_file_);
  EXPECT_FALSE(MachineGuid());
}

}  // namespace
}  // namespace qmesh::platform::reg
