// ModuleDirsTest: EnvTest with the module-folder table (its remembered answers, the migrated
// flag and the coordinator) reset as well.
#pragma once

#include "module_dirs/module_dirs.h"
#include "tests/program/env_fixture.h"

namespace qx::module_dirs {

class ModuleDirsTest : public program::EnvTest {
 protected:
  ModuleDirsTest() { detail::reset_module_dirs_for_tests(); }
  ~ModuleDirsTest() override { detail::reset_module_dirs_for_tests(); }
};

}  // namespace qx::module_dirs
